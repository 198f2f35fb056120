#include "zelvo/scheduler/scheduled_job.hpp"

#include <iterator>

namespace zelvo::scheduler {

using zelvo_common::Fields;
using zelvo_common::JsonNode;
using zelvo_common::JsonWriter;
using zelvo_common::ReadResult;

namespace {

// The array form may stop after `last_run`; later values take their defaults.
constexpr std::size_t kLeadingValues = 4;

ReadResult<std::pair<std::string, std::string>> read_parameter(const JsonNode& node) {
  constexpr std::string_view kExpecting = "a tuple of size 2";
  if (!node.is_array()) return std::unexpected(zelvo_common::invalid_type(node, kExpecting));
  const auto& items = node.as_array();
  if (items.size() < 2) {
    return std::unexpected(zelvo_common::invalid_length(items.size(), kExpecting, node.end_offset()));
  }
  if (items.size() > 2) return std::unexpected(zelvo_common::too_many_elements(node, 2));
  ZELVO_TRY(auto name, zelvo_common::read_string(items[0]));
  ZELVO_TRY(auto value, zelvo_common::read_string(items[1]));
  return std::pair{std::move(name), std::move(value)};
}

ReadResult<std::vector<std::pair<std::string, std::string>>> read_parameters(const JsonNode& node) {
  return zelvo_common::read_list<std::pair<std::string, std::string>>(node, read_parameter);
}

}  // namespace

void write_json(JsonWriter& w, const ScheduledJob& job) {
  w.begin_object();
  w.member("id", job.id);
  w.member("source", job.source);
  w.member("cron", job.cron);
  w.write_or_null("last_run", job.last_run);
  w.member("currently_running", job.currently_running);
  w.member("paused", job.paused);
  w.member_or_null("current_session_id", job.current_session_id);
  w.write_or_null("process_start_time", job.process_start_time);
  w.key("parameters");
  w.begin_array();
  for (const auto& [name, value] : job.parameters) {
    w.begin_array();
    w.string(name);
    w.string(value);
    w.end_array();
  }
  w.end_array();
  w.member_or_null("recipe_base_dir", job.recipe_base_dir);
  w.end_object();
}

void write_json(JsonWriter& w, const ScheduledJobs& jobs) {
  w.begin_array();
  for (const auto& job : jobs) write_json(w, job);
  w.end_array();
}

ReadResult<ScheduledJob> read_scheduled_job(const JsonNode& node) {
  ZELVO_TRY(auto f, Fields::scan_map_or_seq(node,
                                            {"id", "source", "cron", "last_run", "currently_running", "paused",
                                             "current_session_id", "process_start_time", "parameters",
                                             "recipe_base_dir"},
                                            "struct ScheduledJob", kLeadingValues));
  ScheduledJob job;
  // A value that fails wins over a missing member, so the required ones present are read first
  // and the missing ones reported last.
  std::string* required[] = {&job.id, &job.source, &job.cron};
  for (std::size_t slot = 0; slot < std::size(required); ++slot) {
    if (f.has(slot)) {
      ZELVO_TRY(*required[slot], zelvo_common::read_string(*f.get(slot)));
    }
  }
  ZELVO_TRY(job.last_run, f.optional(3, zelvo_common::read_rfc3339));
  ZELVO_TRY(job.currently_running, f.or_default(4, zelvo_common::read_bool, false));
  ZELVO_TRY(job.paused, f.or_default(5, zelvo_common::read_bool, false));
  ZELVO_TRY(job.current_session_id, f.optional(6, zelvo_common::read_string));
  ZELVO_TRY(job.process_start_time, f.optional(7, zelvo_common::read_rfc3339));
  ZELVO_TRY(job.parameters,
            f.or_default(8, read_parameters, std::vector<std::pair<std::string, std::string>>{}));
  ZELVO_TRY(job.recipe_base_dir, f.optional(9, zelvo_common::read_string));
  for (std::size_t slot = 0; slot < std::size(required); ++slot) {
    if (!f.has(slot)) return std::unexpected(zelvo_common::missing_field(f.name(slot), node.end_offset()));
  }
  return job;
}

ReadResult<ScheduledJobs> read_scheduled_jobs(const JsonNode& node) {
  return zelvo_common::read_list<ScheduledJob>(node, read_scheduled_job);
}

std::expected<ScheduledJobs, std::string> parse_schedule(std::string_view text) {
  return zelvo_common::read_from_text(text, read_scheduled_jobs);
}

std::string write_schedule(const ScheduledJobs& jobs) { return zelvo_common::to_pretty_json(jobs); }

}  // namespace zelvo::scheduler
