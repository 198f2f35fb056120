#pragma once

// One persistent cron job of the scheduler, and the job list kept in `schedule.json`: an
// indented JSON array of jobs, read once when the scheduler starts and written whole on every
// save.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo-common/date_time.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo::scheduler {

struct ScheduledJob {
  std::string id;
  std::string source;  // path of the recipe file the job runs
  std::string cron;
  std::optional<zelvo_common::UtcDateTime> last_run;
  bool currently_running = false;
  bool paused = false;
  std::optional<std::string> current_session_id;
  std::optional<zelvo_common::UtcDateTime> process_start_time;
  // (name, value) in order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> parameters;
  std::optional<std::string> recipe_base_dir;
  bool operator==(const ScheduledJob&) const = default;
};

using ScheduledJobs = std::vector<ScheduledJob>;

// Every key, always, in declaration order; absent values as null.
void write_json(zelvo_common::JsonWriter& w, const ScheduledJob& job);
void write_json(zelvo_common::JsonWriter& w, const ScheduledJobs& jobs);

// An object, or an array of the values in key order whose first four must be present.
zelvo_common::ReadResult<ScheduledJob> read_scheduled_job(const zelvo_common::JsonNode& node);
// Fails with the first failing job's error; never returns a part of the list.
zelvo_common::ReadResult<ScheduledJobs> read_scheduled_jobs(const zelvo_common::JsonNode& node);

// The contents of `schedule.json`, both ways.
std::expected<ScheduledJobs, std::string> parse_schedule(std::string_view text);
std::string write_schedule(const ScheduledJobs& jobs);

}  // namespace zelvo::scheduler
