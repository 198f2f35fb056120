/*
 * Converts scheduled jobs to and from JSON. One table, `describe`, names the fields of a job, and
 * both the writer and the reader work from it; the list functions apply them to each job, and
 * `parse_schedule` and `write_schedule` add the step from and to text.
 */
#include "zelvo/scheduler/scheduled_job.hpp"

#include "zelvo-common/record_table.hpp"

namespace zelvo::scheduler {

using zelvo_common::JsonNode;
using zelvo_common::JsonWriter;
using zelvo_common::ReadResult;

// The order of the entries is a file format: it sets the order of the written keys and the
// positions in the array form. Add new fields at the end and let them be absent, or older files
// stop loading. The two times are read as RFC 3339 text.
constexpr auto describe(zelvo_common::Described<ScheduledJob>) {
  using namespace zelvo_common::table;
  using J = ScheduledJob;
  // The array form may stop after `last_run`; later values take their defaults.
  return record<J>("struct ScheduledJob", required("id", &J::id), required("source", &J::source),
                   required("cron", &J::cron),
                   optional("last_run", &J::last_run).read_with(zelvo_common::read_rfc3339).null_when_absent(),
                   defaulted("currently_running", &J::currently_running), defaulted("paused", &J::paused),
                   optional("current_session_id", &J::current_session_id).null_when_absent(),
                   optional("process_start_time", &J::process_start_time)
                       .read_with(zelvo_common::read_rfc3339)
                       .null_when_absent(),
                   defaulted("parameters", &J::parameters),
                   optional("recipe_base_dir", &J::recipe_base_dir).null_when_absent())
      .array_form(4);
}

void write_json(JsonWriter& w, const ScheduledJob& job) { zelvo_common::write_described(w, job); }

void write_json(JsonWriter& w, const ScheduledJobs& jobs) {
  w.begin_array();
  // Picks the overload for a single job, so a job looks the same alone and in the list.
  for (const auto& job : jobs) write_json(w, job);
  w.end_array();
}

ReadResult<ScheduledJob> read_scheduled_job(const JsonNode& node) {
  return zelvo_common::read_described<ScheduledJob>(node);
}

ReadResult<ScheduledJobs> read_scheduled_jobs(const JsonNode& node) {
  return zelvo_common::read_list<ScheduledJob>(node, read_scheduled_job);
}

std::expected<ScheduledJobs, std::string> parse_schedule(std::string_view text) {
  return zelvo_common::read_from_text(text, read_scheduled_jobs);
}

std::string write_schedule(const ScheduledJobs& jobs) { return zelvo_common::to_pretty_json(jobs); }

}  // namespace zelvo::scheduler
