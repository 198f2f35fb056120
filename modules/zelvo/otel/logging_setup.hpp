#pragma once

// The program's diagnostic log: one file of JSON lines per run under
// <state>/logs/<component>/<YYYY-MM-DD>/, day directories removed after fourteen days, and a
// target filter that decides which events reach the file. `setup_logging` installs it once per
// process as the routing of every spdlog logger (see zelvo-common/log.hpp), so nothing is written
// to the terminal any more; what the user sees there is the terminal output's business.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace zelvo::otel {

// The variable whose directives replace the whole file filter.
inline constexpr std::string_view kLogFilterEnv = "ZELVO_LOG";
// The component and extra directive the program's set-up uses.
inline constexpr std::string_view kCliLogComponent = "cli";
inline constexpr std::string_view kCliLogDirective = "zelvo_cli=info";
// Day directories older than this are removed.
inline constexpr std::chrono::seconds kLogRetention{1'209'600};

struct LoggingConfig {
  std::optional<std::string> session_name;    // part of the file name when present
  std::string component;                      // the directory below `logs`
  std::vector<std::string> extra_directives;  // added after the default directives
};

// One filter directive: events whose target text begins with `target` (every target when it is
// empty) pass at `level` and more severe.
struct LogDirective {
  std::string target;
  spdlog::level::level_enum level = spdlog::level::off;

  bool operator==(const LogDirective&) const = default;
};

// "target=level" or a bare "level"; levels are trace, debug, info, warn, error and off, in any
// case; spaces around the parts are ignored. Nothing for any other text, such as an unknown
// level, an empty target, or a target holding spaces, quotes, brackets or braces.
std::optional<LogDirective> parse_log_directive(std::string_view text);

class LogFilter {
 public:
  // A comma-separated list of directives (empty items are skipped). Nothing when one of them does
  // not parse, or when the list holds no directive at all.
  static std::optional<LogFilter> parse(std::string_view list);

  // Adds a directive; one for a target already present replaces it. False, and nothing added,
  // when the text does not parse.
  bool add_directive(std::string_view text);
  void add(LogDirective directive);

  // The level of the directive with the longest target that begins `target`; off when none does.
  spdlog::level::level_enum level_for(std::string_view target) const;
  bool enabled(std::string_view target, spdlog::level::level_enum level) const;
  // The most verbose level any directive lets through; off without directives.
  spdlog::level::level_enum most_verbose() const;

  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  std::vector<LogDirective> directives_;
};

// The file filter: ZELVO_LOG's directives when it is set and parses; otherwise "mcp_client=info",
// "zelvo=info", "warn" and then each of `extra_directives` that parses, in that order.
LogFilter build_log_filter(const std::vector<std::string>& extra_directives);

// One event as its log line, without the line end:
// {"timestamp":"2025-03-07T13:15:03.123456Z","level":"INFO","fields":{"message":...},"target":...}
// The time is UTC, cut to microseconds; critical events are "ERROR"; text that is not UTF-8 has
// its bad bytes replaced.
std::string format_log_line(const spdlog::details::log_msg& msg);

// Appends each event that its filter passes to a file as one JSON line, with one write() on the
// thread that logs. The file is opened with O_APPEND|O_CREAT (mode 0600 when created), so
// processes that share a file each add whole lines; it is never rotated and stays open while the
// sink lives.
class JsonLineFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Fails with "Failed to open log file <path>: <system error>".
  static std::expected<std::shared_ptr<JsonLineFileSink>, std::string> open(const std::filesystem::path& path,
                                                                          LogFilter filter);
  ~JsonLineFileSink() override;

  const std::filesystem::path& path() const { return path_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  JsonLineFileSink(int fd, std::filesystem::path path, LogFilter filter);

  int fd_;
  std::filesystem::path path_;
  LogFilter filter_;
};

// What `build_logging_subscriber` makes: the file sink (holding the filter) and the filter that
// decides the loggers' levels once it is installed.
struct LoggingSubscriber {
  std::shared_ptr<JsonLineFileSink> sink;
  LogFilter filter;
  std::filesystem::path file;
};

// Creates the day directory (after removing old ones), opens
// <YYYYMMDD_HHMMSS>.log or <YYYYMMDD_HHMMSS>-<session_name>.log there (local time) and builds the
// filter. Installs nothing.
std::expected<LoggingSubscriber, std::string> build_logging_subscriber(const LoggingConfig& config);

// Makes the subscriber's sink the only sink of every logger and its filter the judge of each
// target's level (zelvo_common::install_log_routing). Fails with "Failed to set global
// subscriber: " and the cause when a routing is already installed.
std::expected<void, std::string> install_logging_subscriber(const LoggingSubscriber& subscriber);

// Removes the component's old day directories (failures ignored), then creates and returns
// <state>/logs/<component>, with today's day directory (local date) below it when `with_day`.
// Fails with "Failed to create log directory: <dir>: <system error>".
std::expected<std::filesystem::path, std::string> log_directory(std::string_view component, bool with_day);

// Removes every directory directly in <state>/logs/<component> whose last write is older than
// fourteen days, with its contents; plain files stay, failed removals are ignored, and a missing
// directory is success. Fails with the text of the error when the directory cannot be listed.
std::expected<void, std::string> cleanup_old_logs(std::string_view component);

// The process's logging set-up, performed once: the request log, then the subscriber for
// component "cli" with "zelvo_cli=info", installed. The first call's outcome is kept; every later
// call (with or without a name) returns it and changes nothing, and callers that arrive while the
// first call runs wait for it. A request log failure is "failed to set up logger: <cause>".
std::expected<void, std::string> setup_logging(std::optional<std::string> session_name);

// The program start's name for `setup_logging`.
std::expected<void, std::string> init_cli_logging(std::optional<std::string> session_name);

}  // namespace zelvo::otel
