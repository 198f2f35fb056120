/*
 * Sets up the process's diagnostic log and decides which events reach it. Set-up runs in a fixed
 * order: the request log, the day directory (old ones removed first), the filter, the file sink,
 * and last the log routing. The filter works in two places: a copy in the routing gives the level
 * for a target, and a copy in the sink checks each event again before it is written as one JSON
 * line. Failures travel up as error strings, and setup_logging keeps the first outcome for the
 * whole process.
 */
#include "zelvo/otel/logging_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/environment.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/request_log.hpp"
#include "zelvo/config/app_dirs.hpp"

namespace zelvo::otel {
namespace {

namespace fs = std::filesystem;

// Matches whole words only: "WARN" is accepted, while "warning" and "critical" yield nothing.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  const std::string lower = zelvo_common::ascii_lower(text);
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// Takes each character as unsigned char because std::isspace is undefined for negative values,
// which bytes above 127 could otherwise become.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::ranges::none_of(target, [](unsigned char c) {
    return std::isspace(c) != 0 || c == ',' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
  });
}

// The default branch covers err and critical, so both print as "ERROR".
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    default:
      return "ERROR";
  }
}

// "2025-03-07T13:15:03.123456Z".
std::string utc_timestamp(spdlog::log_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down, so .1234567 s becomes .123456 and never moves into the next second.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  char text[64];
  // The padding keeps every field at a fixed width: 42 microseconds print as ".000042".
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
  return text;
}

// The local date and time of now in a strftime format.
std::string local_now(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  // strftime returns 0 when the text does not fit, which would give an empty string; the formats
  // used here need at most 15 characters.
  const auto size = std::strftime(text, sizeof text, format, &local);
  return std::string(text, size);
}

// Only composes the path and creates nothing. Creation and cleanup both use it, so they work on
// the same directory.
std::expected<fs::path, std::string> component_dir(std::string_view component) {
  auto state = zelvo::config::resolve_app_dir(zelvo::config::AppDirKind::State);
  if (!state) return std::unexpected(state.error());
  return *state / "logs" / fs::path(std::string(component));
}

std::expected<void, std::string> perform_setup(std::optional<std::string> session_name) {
  if (auto request_log = zelvo_provider_types::set_up_request_log(); !request_log) {
    return std::unexpected("failed to set up logger: " + request_log.error());
  }
  auto subscriber = build_logging_subscriber(LoggingConfig{
      .session_name = std::move(session_name),
      .component = std::string(kCliLogComponent),
      .extra_directives = {std::string(kCliLogDirective)},
  });
  if (!subscriber) return std::unexpected(subscriber.error());
  return install_logging_subscriber(*subscriber);
}

}  // namespace

// Without '=' the whole text must be a level, so a lone target such as "zelvo" is refused. " zelvo
// = DEBUG " gives target "zelvo" at debug; "a=b=info" splits at the first '=' and fails, because
// "b=info" is no level.
std::optional<LogDirective> parse_log_directive(std::string_view text) {
  text = zelvo_common::trim_whitespace(text);
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    auto level = parse_level(text);
    if (!level) return std::nullopt;
    return LogDirective{.target = {}, .level = *level};
  }
  const auto target = zelvo_common::trim_whitespace(text.substr(0, equals));
  auto level = parse_level(zelvo_common::trim_whitespace(text.substr(equals + 1)));
  if (!level || !valid_target(target)) return std::nullopt;
  return LogDirective{.target = std::string(target), .level = *level};
}

// All or nothing: one bad item discards the whole list. "warn,,zelvo=debug" gives two directives.
std::optional<LogFilter> LogFilter::parse(std::string_view list) {
  LogFilter filter;
  while (true) {
    const auto comma = list.find(',');
    // Without a further comma the count is npos, and substr then takes the rest of the list.
    const auto item = zelvo_common::trim_whitespace(list.substr(0, comma));
    if (!item.empty()) {
      auto directive = parse_log_directive(item);
      if (!directive) return std::nullopt;
      filter.add(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // A list such as "," counts as no filter, which lets build_log_filter fall back to its defaults.
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

bool LogFilter::add_directive(std::string_view text) {
  auto directive = parse_log_directive(text);
  if (!directive) return false;
  add(std::move(*directive));
  return true;
}

// Keeps targets unique: "zelvo=debug" after "zelvo=info" leaves one directive, at debug. This is
// how a later extra directive overrides a default.
void LogFilter::add(LogDirective directive) {
  auto same = std::ranges::find(directives_, directive.target, &LogDirective::target);
  if (same != directives_.end()) {
    same->level = directive.level;
  } else {
    directives_.push_back(std::move(directive));
  }
}

// Compares plain text prefixes, so "zelvo" also covers "zelvo_cli". For that target, "" (length
// 0), "zelvo" (5) and "zelvo_cli" (9) all match and the last one wins. As targets are unique, no
// two matches have equal length and the order of directives has no effect.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  const LogDirective* best = nullptr;
  for (const auto& directive : directives_) {
    if (!target.starts_with(directive.target)) continue;
    if (best == nullptr || directive.target.size() > best->target.size()) best = &directive;
  }
  return best != nullptr ? best->level : spdlog::level::off;
}

bool LogFilter::enabled(std::string_view target, spdlog::level::level_enum level) const {
  // off is spdlog's highest level, so without this check an event marked off would pass the
  // comparison below even where the target is switched off.
  if (level == spdlog::level::off) return false;
  return level >= level_for(target);
}

// Lower spdlog levels are more verbose, hence the minimum: info, info and warn give info.
spdlog::level::level_enum LogFilter::most_verbose() const {
  auto level = spdlog::level::off;
  for (const auto& directive : directives_) level = std::min(level, directive.level);
  return level;
}

LogFilter build_log_filter(const std::vector<std::string>& extra_directives) {
  // A variable that parses ends the function here, so extra_directives are ignored too. One that
  // does not parse is treated like an unset one.
  if (auto variable = platform::get_env(kLogFilterEnv)) {
    if (auto filter = LogFilter::parse(*variable)) return std::move(*filter);
  }
  // These go in before the extras because add lets the later directive win for an equal target.
  LogFilter filter;
  filter.add_directive("mcp_client=info");
  filter.add_directive("zelvo=info");
  filter.add_directive("warn");
  // An extra directive that does not parse is left out without a word.
  for (const auto& extra : extra_directives) filter.add_directive(extra);
  return filter;
}

std::string format_log_line(const spdlog::details::log_msg& msg) {
  // ordered_json keeps the keys in insertion order; the plain json type would sort them by name.
  nlohmann::ordered_json line;
  line["timestamp"] = utc_timestamp(msg.time);
  line["level"] = level_name(msg.level);
  nlohmann::ordered_json fields;
  fields["message"] = std::string(msg.payload.data(), msg.payload.size());
  line["fields"] = std::move(fields);
  line["target"] = std::string(msg.logger_name.data(), msg.logger_name.size());
  // An indent of -1 keeps the object on one line, and line breaks within the message are escaped,
  // so one event stays one line. With the replace handler, bad UTF-8 does not make dump throw.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

JsonLineFileSink::JsonLineFileSink(int fd, std::filesystem::path path, LogFilter filter)
    : fd_(fd), path_(std::move(path)), filter_(std::move(filter)) {}

// The sink owns the descriptor that open obtained, so nothing else may close it.
JsonLineFileSink::~JsonLineFileSink() { ::close(fd_); }

std::expected<std::shared_ptr<JsonLineFileSink>, std::string> JsonLineFileSink::open(const std::filesystem::path& path,
                                                                                    LogFilter filter) {
  // O_CLOEXEC keeps the descriptor out of programs this process executes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved at once, since building the message could change errno.
    const int error = errno;
    return std::unexpected("Failed to open log file " + path.string() + ": " +
                           std::error_code(error, std::generic_category()).message());
  }
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<JsonLineFileSink>(new JsonLineFileSink(fd, path, std::move(filter)));
}

// base_sink calls this with its mutex held, so lines from several threads do not mix even when a
// write has to be continued.
void JsonLineFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!filter_.enabled(std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level)) return;
  std::string line = format_log_line(msg);
  line.push_back('\n');
  // One write carries the whole line; a regular file opened for appending takes it at once, and
  // the loop only continues after an interruption or a short write. A failed write is dropped:
  // there is nowhere left to report it.
  std::string_view rest = line;
  while (!rest.empty()) {
    const auto written = ::write(fd_, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Lines go to the file as they are written; there is no buffer to flush.
void JsonLineFileSink::flush_() {}

std::expected<LoggingSubscriber, std::string> build_logging_subscriber(const LoggingConfig& config) {
  // Must come before the open, which creates the file but no directories.
  auto dir = log_directory(config.component, true);
  if (!dir) return std::unexpected(dir.error());
  // Gives, for example, "20250307_141503-demo.log". Unnamed runs started within the same second
  // get the same name and append to one file.
  std::string name = local_now("%Y%m%d_%H%M%S");
  if (config.session_name) name += "-" + *config.session_name;
  name += ".log";
  auto filter = build_log_filter(config.extra_directives);
  // The sink receives a copy of the filter; the original moves into the subscriber below.
  auto sink = JsonLineFileSink::open(*dir / name, filter);
  if (!sink) return std::unexpected(sink.error());
  // The OTLP export layers and the LLM observation layer are not built in this program yet.
  return LoggingSubscriber{.sink = std::move(*sink), .filter = std::move(filter), .file = *dir / name};
}

std::expected<void, std::string> install_logging_subscriber(const LoggingSubscriber& subscriber) {
  // The lambda captures the filter by value, so the caller's subscriber need not outlive this
  // call.
  auto installed = zelvo_common::install_log_routing(zelvo_common::LogRouting{
      .sinks = {subscriber.sink},
      .level_for = [filter = subscriber.filter](std::string_view target) { return filter.level_for(target); },
      // Loggers copied from the default one start at the most verbose level the filter lets through;
      // the sink's filter then judges their events by target.
      .default_level = subscriber.filter.most_verbose(),
  });
  if (!installed) return std::unexpected("Failed to set global subscriber: " + installed.error());
  return {};
}

std::expected<fs::path, std::string> log_directory(std::string_view component, bool with_day) {
  auto dir = component_dir(component);
  if (!dir) return std::unexpected(dir.error());
  (void)cleanup_old_logs(component);
  // Added after the cleanup, which works on the component directory that holds the day
  // directories.
  if (with_day) *dir /= local_now("%Y-%m-%d");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected("Failed to create log directory: " + dir->string() + ": " + ec.message());
  return *dir;
}

// Works in two passes, first collecting the expired directories and then removing them, so the
// listing is not changed while it is being read.
std::expected<void, std::string> cleanup_old_logs(std::string_view component) {
  auto dir = component_dir(component);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  const auto status = fs::status(*dir, ec);
  // On a first run there is no directory yet, which means nothing to remove.
  if (ec || status.type() == fs::file_type::not_found) return {};
  // The retention of 1,209,600 seconds is 14 × 86,400, so exactly fourteen days.
  const auto cutoff = fs::file_time_type::clock::now() - kLogRetention;
  fs::directory_iterator listing(*dir, ec);
  if (ec) return std::unexpected(dir->string() + ": " + ec.message());
  std::vector<fs::path> expired;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    if (ec) break;
    const auto& entry = *listing;
    std::error_code entry_ec;
    // A link is judged as itself, so a link to a directory is never followed into.
    const auto entry_status = entry.symlink_status(entry_ec);
    if (entry_ec || !fs::is_directory(entry_status)) continue;
    // A directory's write time moves when entries are added or removed in it, not when a file
    // inside grows. Age is therefore judged by that time and not by the date in the name.
    const auto written = entry.last_write_time(entry_ec);
    if (entry_ec) continue;
    if (written < cutoff) expired.push_back(entry.path());
  }
  // Each removal has its own error code, so one failure does not stop the rest.
  for (const auto& path : expired) {
    std::error_code remove_ec;
    fs::remove_all(path, remove_ec);
  }
  return {};
}

std::expected<void, std::string> setup_logging(std::optional<std::string> session_name) {
  // Concurrent first callers wait here for the one initialisation and share its outcome.
  static const std::expected<void, std::string> outcome = [&]() -> std::expected<void, std::string> {
    // An exception leaving the initialiser would leave the static unset and make the next call run
    // set-up again; caught here, it becomes the kept outcome.
    try {
      return perform_setup(std::move(session_name));
    } catch (const std::exception& e) {
      return std::unexpected(std::string("failed to set up logger: ") + e.what());
    }
  }();
  return outcome;
}

std::expected<void, std::string> init_cli_logging(std::optional<std::string> session_name) {
  return setup_logging(std::move(session_name));
}

}  // namespace zelvo::otel
