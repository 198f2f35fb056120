// The diagnostic log: directive parsing and the target filter, the JSON line, the appending file
// sink, the day directories and their clean-up, the subscriber, the routing of spdlog's loggers,
// and the once-per-process set-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "platform/environment.hpp"
#include "testing/core/provider_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/otel/logging_setup.hpp"

namespace zelvo::otel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

// Splits at line feeds. A final line feed adds no empty entry, so "a\nb\n" gives two lines, while
// a last line without one is still returned. Empty lines in between are kept, which lets the line
// counts below reveal stray breaks.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  const auto text = zelvo_testing::read_file(file);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The error_code overload turns a directory that cannot be read into an empty list instead of an
// exception. Sorting is needed because directory iteration has no defined order and the tests
// compare whole lists.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path());
  std::ranges::sort(out);
  return out;
}

// Uses local time, as the day directories do. Callers take it before and after the call under test
// and accept either value, so a run across midnight still passes.
std::string local_day() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Whether `text` has the shape of `pattern`, where '#' stands for one digit and every other
// character for itself.
bool has_shape(std::string_view text, std::string_view pattern) {
  // Equal lengths are required first, which also keeps the index into the pattern in range.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

// Removes any routing a test left installed, so that the tests after it log as before.
struct RoutingGuard {
  // Runs on an early return from a failed ASSERT as well. If the test has already removed the
  // routing, the second removal just returns false.
  ~RoutingGuard() { zelvo_common::remove_log_routing(); }
};

// The order is part of the expectation, since the tests compare vectors: the built-in directives
// come first and the extra one, zelvo_cli, is last.
std::vector<LogDirective> default_directives() {
  return {{"mcp_client", spdlog::level::info},
          {"zelvo", spdlog::level::info},
          {"", spdlog::level::warn},
          {"zelvo_cli", spdlog::level::info}};
}

// --- directives and the filter ---

TEST(LogDirectiveTest, ParsesTargetLevelAndBareLevel) {
  EXPECT_EQ(parse_log_directive("zelvo=info"), (LogDirective{"zelvo", spdlog::level::info}));
  // White space around the target and the level is dropped, and the case of the level is ignored.
  EXPECT_EQ(parse_log_directive(" zelvo::agents = DEBUG "), (LogDirective{"zelvo::agents", spdlog::level::debug}));
  // A level alone gives an empty target, which is a prefix of any name and so serves as the
  // fallback.
  EXPECT_EQ(parse_log_directive("warn"), (LogDirective{"", spdlog::level::warn}));
  EXPECT_EQ(parse_log_directive("Trace"), (LogDirective{"", spdlog::level::trace}));
  EXPECT_EQ(parse_log_directive("error"), (LogDirective{"", spdlog::level::err}));
  EXPECT_EQ(parse_log_directive("mcp_client=off"), (LogDirective{"mcp_client", spdlog::level::off}));
}

TEST(LogDirectiveTest, RejectsTextThatIsNoDirective) {
  // Beside malformed text this covers span syntax in brackets or braces, a second equals sign, and
  // spdlog's own names "critical" and "warning", which are not accepted as levels here.
  for (const char* text : {"zelvo=verbose", "=info", "zelvo", "zel vo=info", "zelvo[turn]=info", "zelvo{id}=info",
                           "zelvo=", "", "zelvo=info=debug", "critical", "warning"}) {
    EXPECT_EQ(parse_log_directive(text), std::nullopt) << text;
  }
}

TEST(LogFilterTest, TheLongestMatchingTargetDecides) {
  // "zelvo::agents::tool_execution" starts with both zelvo and zelvo::agents; the longer one
  // decides, giving debug. "other_lib" matches just the empty target and gets error. The position
  // in the list plays no part in this.
  auto filter = LogFilter::parse("zelvo=warn, zelvo::agents=debug ,error");
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(filter->level_for("zelvo::agents::tool_execution"), spdlog::level::debug);
  EXPECT_EQ(filter->level_for("zelvo::agents"), spdlog::level::debug);
  EXPECT_EQ(filter->level_for("zelvo::session"), spdlog::level::warn);
  // Prefix of the text, not of path segments: the other components' targets are covered too.
  EXPECT_EQ(filter->level_for("zelvo_cli::cli"), spdlog::level::warn);
  EXPECT_EQ(filter->level_for("other_lib"), spdlog::level::err);
  EXPECT_EQ(filter->level_for(""), spdlog::level::err);
  EXPECT_TRUE(filter->enabled("zelvo::agents", spdlog::level::debug));
  EXPECT_FALSE(filter->enabled("zelvo::agents", spdlog::level::trace));
  EXPECT_FALSE(filter->enabled("zelvo::session", spdlog::level::info));
  EXPECT_TRUE(filter->enabled("other_lib", spdlog::level::critical));
  // The most verbose of warn, debug and error. The routing gives this level to the default logger.
  EXPECT_EQ(filter->most_verbose(), spdlog::level::debug);
}

TEST(LogFilterTest, WithoutABareLevelUnmatchedTargetsAreOff) {
  auto filter = LogFilter::parse("zelvo=trace");
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(filter->level_for("pelloran"), spdlog::level::off);
  EXPECT_FALSE(filter->enabled("pelloran", spdlog::level::critical));
  EXPECT_TRUE(filter->enabled("zelvo", spdlog::level::trace));
  // An event logged at "off" is never written.
  EXPECT_FALSE(filter->enabled("zelvo", spdlog::level::off));
}

TEST(LogFilterTest, ListParsingSkipsEmptyItemsAndFailsOnABadOne) {
  auto filter = LogFilter::parse("zelvo=info,,other_lib=debug,");
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(filter->directives(),
            (std::vector<LogDirective>{{"zelvo", spdlog::level::info}, {"other_lib", spdlog::level::debug}}));
  // One bad item rejects the whole list instead of being skipped. A list with no items left is
  // rejected too, so callers can tell "no filter" from a filter that lets nothing through.
  EXPECT_EQ(LogFilter::parse("zelvo=info,other_lib=loud"), std::nullopt);
  EXPECT_EQ(LogFilter::parse(""), std::nullopt);
  EXPECT_EQ(LogFilter::parse(" , "), std::nullopt);
}

TEST(LogFilterTest, ALaterDirectiveForTheSameTargetReplacesTheEarlier) {
  LogFilter filter;
  EXPECT_TRUE(filter.add_directive("zelvo=info"));
  EXPECT_TRUE(filter.add_directive("zelvo=error"));
  // A rejected directive leaves the filter as it was, so the error level set before it is still
  // there.
  EXPECT_FALSE(filter.add_directive("zelvo=chatty"));
  EXPECT_EQ(filter.directives(), (std::vector<LogDirective>{{"zelvo", spdlog::level::err}}));
}

TEST(LogFilterTest, DefaultsApplyWithoutTheVariable) {
  platform::ScopedEnv unset(std::string(kLogFilterEnv), std::nullopt);
  const auto filter = build_log_filter({"zelvo_cli=info"});
  EXPECT_EQ(filter.directives(), default_directives());
  EXPECT_TRUE(filter.enabled("zelvo::agents", spdlog::level::info));
  EXPECT_FALSE(filter.enabled("zelvo::agents", spdlog::level::debug));
  EXPECT_TRUE(filter.enabled("zelvo_cli::cli", spdlog::level::info));
  EXPECT_TRUE(filter.enabled("mcp_client::transport", spdlog::level::info));
  EXPECT_FALSE(filter.enabled("other_lib", spdlog::level::info));
  EXPECT_TRUE(filter.enabled("other_lib", spdlog::level::warn));
  EXPECT_TRUE(filter.enabled("other_lib", spdlog::level::err));
}

TEST(LogFilterTest, AnExtraDirectiveThatDoesNotParseIsSkipped) {
  platform::ScopedEnv unset(std::string(kLogFilterEnv), std::nullopt);
  // The second item names a target that is already present but has a bad level; it must not
  // disturb the first. The last item is valid and is appended after the defaults.
  const auto filter = build_log_filter({"zelvo_cli=info", "zelvo_cli=loud", "bad target=info", "norrick=debug"});
  auto expected = default_directives();
  expected.push_back({"norrick", spdlog::level::debug});
  EXPECT_EQ(filter.directives(), expected);
}

TEST(LogFilterTest, AValidVariableReplacesTheWholeFilter) {
  platform::ScopedEnv set(std::string(kLogFilterEnv), "other_lib=debug");
  const auto filter = build_log_filter({"zelvo_cli=info"});
  EXPECT_EQ(filter.directives(), (std::vector<LogDirective>{{"other_lib", spdlog::level::debug}}));
  EXPECT_TRUE(filter.enabled("other_lib", spdlog::level::debug));
  // Neither the defaults nor the extra directive are in force.
  EXPECT_FALSE(filter.enabled("zelvo::agents", spdlog::level::info));
  // Even an error is dropped for this target, because the variable's value has no bare level to
  // fall back on.
  EXPECT_FALSE(filter.enabled("zelvo_cli::cli", spdlog::level::err));
  EXPECT_FALSE(filter.enabled("mcp_client", spdlog::level::warn));
}

TEST(LogFilterTest, AVariableThatDoesNotParseLeavesTheDefaults) {
  // The second value starts with a valid item, yet the bad one after it discards the lot. A
  // variable set to an empty or blank value behaves like one that is unset.
  for (const char* value : {"zelvo=chatty", "zelvo=info,[span]", "", "  "}) {
    platform::ScopedEnv set(std::string(kLogFilterEnv), value);
    EXPECT_EQ(build_log_filter({"zelvo_cli=info"}).directives(), default_directives()) << '"' << value << '"';
  }
}

// --- the log line ---

spdlog::log_clock::time_point sample_time() {
  using namespace std::chrono;
  // The nanoseconds go beyond what the line shows: 123456789 is written as .123456 and the last
  // three digits are dropped.
  return sys_days{year{2025} / March / 7} + 13h + 15min + 3s + 123456789ns;
}

TEST(LogLineTest, HoldsTimestampLevelFieldsAndTargetInThatOrder) {
  const spdlog::details::log_msg msg(sample_time(), spdlog::source_loc{"agent.cpp", 12, "run"}, "zelvo::agents",
                                     spdlog::level::info, "say \"hi\"\nnext");
  const auto line = format_log_line(msg);
  // Compared as text because the order of the keys matters; nlohmann::json sorts object keys by
  // default, so comparing parsed values would hide a change of order.
  EXPECT_EQ(line,
            R"({"timestamp":"2025-03-07T13:15:03.123456Z","level":"INFO",)"
            R"("fields":{"message":"say \"hi\"\nnext"},"target":"zelvo::agents"})");
  EXPECT_EQ(line.find('\n'), std::string::npos) << "the line break inside the message is escaped";
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["fields"]["message"], "say \"hi\"\nnext");
  EXPECT_FALSE(parsed.contains("span"));
  EXPECT_FALSE(parsed.contains("threadId"));
  EXPECT_EQ(line.find("agent.cpp"), std::string::npos) << "no source location";
}

TEST(LogLineTest, TheTimestampIsUtcCutToMicroseconds) {
  using namespace std::chrono;
  // Rounding would carry this time into the year 2000, so it tells cutting from rounding. The
  // second message has no fraction at all and must still show six zeros.
  const auto time = sys_days{year{1999} / December / 31} + 23h + 59min + 59s + 999999999ns;
  const spdlog::details::log_msg msg(time, {}, "zelvo", spdlog::level::info, "x");
  EXPECT_EQ(nlohmann::json::parse(format_log_line(msg))["timestamp"], "1999-12-31T23:59:59.999999Z");
  const spdlog::details::log_msg whole(sys_days{year{2024} / February / 29}, {}, "zelvo", spdlog::level::info, "x");
  EXPECT_EQ(nlohmann::json::parse(format_log_line(whole))["timestamp"], "2024-02-29T00:00:00.000000Z");
}

TEST(LogLineTest, LevelNames) {
  // The format has five level names, so critical shares ERROR with err.
  const std::vector<std::pair<level_enum, std::string>> table = {
      {spdlog::level::trace, "TRACE"}, {spdlog::level::debug, "DEBUG"}, {spdlog::level::info, "INFO"},
      {spdlog::level::warn, "WARN"},   {spdlog::level::err, "ERROR"},   {spdlog::level::critical, "ERROR"},
  };
  for (const auto& [level, name] : table) {
    const spdlog::details::log_msg msg(sample_time(), {}, "zelvo", level, "x");
    EXPECT_EQ(nlohmann::json::parse(format_log_line(msg))["level"], name) << name;
  }
}

TEST(LogLineTest, TextThatIsNotUtf8IsReplacedNotThrown) {
  // Neither byte can occur in UTF-8, and nlohmann's dump throws on such text by default. Each of
  // the two becomes its own U+FFFD, the bytes EF BF BD.
  const std::string bad = "ok \xff\xfe end";
  const spdlog::details::log_msg msg(sample_time(), {}, "zelvo", spdlog::level::info, bad);
  std::string line;
  ASSERT_NO_THROW(line = format_log_line(msg));
  EXPECT_EQ(nlohmann::json::parse(line)["fields"]["message"], "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

// --- the file sink ---

TEST(JsonLineFileSinkTest, WritesTheEventsItsFilterPassesOneLineEach) {
  zelvo_testing::TempDir dir;
  const auto path = dir.path() / "run.log";
  auto sink = JsonLineFileSink::open(path, *LogFilter::parse("mcp_client=info,zelvo=info,warn"));
  ASSERT_TRUE(sink.has_value()) << sink.error();
  // The log file is readable and writable by its owner only.
  EXPECT_EQ(zelvo_testing::file_mode(path), 0600U);
  EXPECT_EQ((*sink)->path(), path);

  spdlog::logger agents("zelvo::agents", *sink);
  spdlog::logger other("other_lib", *sink);
  // A spdlog logger starts at info and would drop the debug event before the sink sees it. At
  // trace the sink's filter alone decides.
  agents.set_level(spdlog::level::trace);
  other.set_level(spdlog::level::trace);
  agents.info("agents ready");
  agents.debug("agents detail");
  other.info("other chatter");
  other.warn("other trouble");
  other.critical("other failure");

  // Read without a flush, so a line has to be in the file once the log call returns. Of five
  // events, the agents' debug is below info and the other library's info is below warn, which
  // leaves three.
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 3U) << zelvo_testing::read_file(path);
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["target"], "zelvo::agents");
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["fields"]["message"], "agents ready");
  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["target"], "other_lib");
  EXPECT_EQ(second["level"], "WARN");
  EXPECT_EQ(second["fields"]["message"], "other trouble");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["level"], "ERROR");
  EXPECT_TRUE(zelvo_testing::read_file(path).ends_with("}\n"));
}

TEST(JsonLineFileSinkTest, TwoWritersOfOneFileEachAppendTheirLines) {
  zelvo_testing::TempDir dir;
  // Content written beforehand shows that opening appends and does not truncate.
  const auto path = dir.write("shared.log", "{\"earlier\":true}\n");
  // Two independent sinks on one path. Their lines alternate, so a writer that kept a position of
  // its own instead of writing at the end would overwrite the other's line.
  auto one = JsonLineFileSink::open(path, *LogFilter::parse("trace"));
  auto two = JsonLineFileSink::open(path, *LogFilter::parse("trace"));
  ASSERT_TRUE(one.has_value() && two.has_value());
  spdlog::logger first("zelvo::one", *one);
  spdlog::logger second("zelvo::two", *two);
  first.info("a");
  second.info("b");
  first.info("c");

  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0], "{\"earlier\":true}");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["target"], "zelvo::one");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["target"], "zelvo::two");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["fields"]["message"], "c");
}

TEST(JsonLineFileSinkTest, LinesFromManyThreadsStayWhole) {
  zelvo_testing::TempDir dir;
  const auto path = dir.path() / "threads.log";
  auto sink = JsonLineFileSink::open(path, *LogFilter::parse("info"));
  ASSERT_TRUE(sink.has_value());
  spdlog::logger logger("zelvo::threads", *sink);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Makes each line several hundred bytes long, so that a line written in pieces is more likely to
  // be broken up by another thread.
  const std::string padding(300, 'p');
  {
    // The enclosing block ends the life of the jthreads, which joins them; the file is read after
    // the last line has been logged.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes it while earlier threads
      // are running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logger.info("{}-{} {}", t, i, padding);
      });
    }
  }
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // The count of 1600 alone would not notice two lines mixed into each other, so each is also
  // checked to be valid JSON.
  for (const auto& line : lines) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST(JsonLineFileSinkTest, AFileThatCannotBeOpenedIsAnError) {
  zelvo_testing::TempDir dir;
  // The parent directory does not exist, and opening a sink does not create it.
  const auto path = dir.path() / "missing" / "run.log";
  auto sink = JsonLineFileSink::open(path, LogFilter{});
  ASSERT_FALSE(sink.has_value());
  EXPECT_TRUE(sink.error().starts_with("Failed to open log file " + path.string() + ": ")) << sink.error();
}

// --- directories and clean-up ---

TEST(LogDirectoryTest, CreatesTheComponentDirectoryWithOrWithoutTheDay) {
  test_support::SettingsSandbox sandbox;
  const auto cli = sandbox.root() / "state" / "logs" / "cli";
  ASSERT_FALSE(fs::exists(cli));

  auto plain = log_directory("cli", false);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(*plain, cli);
  EXPECT_TRUE(fs::is_directory(cli));
  // Without the day flag the component's directory is the last level made.
  EXPECT_TRUE(entries_of(cli).empty());

  const auto before = local_day();
  auto day = log_directory("cli", true);
  const auto after = local_day();
  ASSERT_TRUE(day.has_value()) << day.error();
  EXPECT_TRUE(*day == cli / before || *day == cli / after) << *day;
  EXPECT_TRUE(fs::is_directory(*day));
}

// Makes `name` below `dir` (a directory with one file in it, or a plain file) last written `age` ago.
fs::path aged(const fs::path& dir, const std::string& name, fs::file_time_type::duration age, bool directory) {
  const auto path = dir / name;
  if (directory) {
    fs::create_directories(path);
    // The directory is given a file so that removing it needs a recursive delete.
    std::ofstream(path / "20250101_000000.log") << "{}\n";
  } else {
    fs::create_directories(dir);
    std::ofstream(path) << "{}\n";
  }
  // This has to come last: creating an entry inside a directory updates its write time and would
  // undo the ageing.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  return path;
}

TEST(LogDirectoryTest, ADirectoryThatCannotBeCreatedIsAnError) {
  test_support::SettingsSandbox sandbox;
  // A plain file where the component's directory belongs.
  const auto cli = aged(sandbox.root() / "state" / "logs", "cli", 0s, false);
  ASSERT_TRUE(fs::is_regular_file(cli));

  auto day = log_directory("cli", true);
  ASSERT_FALSE(day.has_value());
  const std::string prefix = "Failed to create log directory: " + cli.string() + "/";
  EXPECT_TRUE(day.error().starts_with(prefix)) << day.error();
  // After the prefix come the day with ten characters and ": " with two, so more than twelve means
  // that a reason follows.
  EXPECT_GT(day.error().size(), prefix.size() + 12) << "the system error follows the path";
  EXPECT_TRUE(fs::is_regular_file(cli)) << "the clean-up leaves plain files alone";
}

TEST(CleanupOldLogsTest, RemovesDayDirectoriesOlderThanFourteenDaysOnly) {
  test_support::SettingsSandbox sandbox;
  const auto logs = sandbox.root() / "state" / "logs";
  const auto cli = logs / "cli";
  // Age is taken from the last write, not from the name. The limit is passed by one second and not
  // hit exactly, because the clock moves on between this call and the clean-up.
  const auto expired = aged(cli, "2025-01-01", kLogRetention + 1s, true);
  const auto long_expired = aged(cli, "2024-06-01", 400 * 24h, true);
  // By its name this directory is as old as the ones removed, but it was written thirteen days ago
  // and stays.
  const auto kept = aged(cli, "2025-01-02", 13 * 24h, true);
  const auto fresh = aged(cli, "2025-01-15", 0s, true);
  const auto old_file = aged(cli, "stray.log", 60 * 24h, false);
  // Old enough to be removed, but in another component's directory. The request log below is
  // likewise old and sits one level too high.
  const auto other_component = aged(logs / "server", "2024-01-01", 60 * 24h, true);
  const auto request_log = aged(logs, "llm_request.0.jsonl", 60 * 24h, false);

  auto cleaned = cleanup_old_logs("cli");
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error();
  EXPECT_FALSE(fs::exists(expired)) << "fourteen days and one second old";
  EXPECT_FALSE(fs::exists(long_expired));
  EXPECT_TRUE(fs::is_directory(kept)) << "thirteen days old";
  EXPECT_TRUE(fs::exists(kept / "20250101_000000.log"));
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_regular_file(old_file)) << "plain files stay whatever their age";
  EXPECT_TRUE(fs::is_directory(other_component)) << "nothing outside the component's directory is touched";
  EXPECT_TRUE(fs::is_regular_file(request_log));
  // Listed in sorted order, as entries_of returns it.
  EXPECT_EQ(entries_of(cli), (std::vector<fs::path>{kept, fresh, old_file}));
}

TEST(CleanupOldLogsTest, ALinkToAnOldDirectoryIsNotFollowed) {
  test_support::SettingsSandbox sandbox;
  const auto cli = sandbox.root() / "state" / "logs" / "cli";
  // An expired directory outside the log tree. Following the link would reach it and delete its
  // contents.
  const auto target = aged(sandbox.root() / "elsewhere", "keep-me", 60 * 24h, true);
  fs::create_directories(cli);
  fs::create_directory_symlink(target, cli / "2024-01-01");
  ASSERT_TRUE(cleanup_old_logs("cli").has_value());
  // is_symlink looks at the link itself, while exists would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(cli / "2024-01-01")) << "judged by the link's own age and type";
  EXPECT_TRUE(fs::exists(target / "20250101_000000.log"));
}

TEST(CleanupOldLogsTest, AMissingDirectoryIsSuccess) {
  test_support::SettingsSandbox sandbox;
  EXPECT_TRUE(cleanup_old_logs("cli").has_value());
  EXPECT_FALSE(fs::exists(sandbox.root() / "state" / "logs" / "cli")) << "the clean-up creates nothing";
}

TEST(CleanupOldLogsTest, ADirectoryThatCannotBeListedIsAnError) {
  test_support::SettingsSandbox sandbox;
  // A plain file where the directory belongs. Unlike a missing directory, which counts as success,
  // this is reported, and the message names the path.
  const auto cli = aged(sandbox.root() / "state" / "logs", "cli", 60 * 24h, false);
  auto cleaned = cleanup_old_logs("cli");
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_NE(cleaned.error().find(cli.string()), std::string::npos) << cleaned.error();
}

TEST(LogDirectoryTest, RemovesOldDayDirectoriesFirst) {
  test_support::SettingsSandbox sandbox;
  const auto cli = sandbox.root() / "state" / "logs" / "cli";
  const auto expired = aged(cli, "2025-01-01", kLogRetention + 1s, true);
  const auto kept = aged(cli, "2025-01-02", 13 * 24h, true);
  // Asking for the day directory also runs the clean-up for that component, so there is no
  // separate call to cleanup_old_logs here.
  auto day = log_directory("cli", true);
  ASSERT_TRUE(day.has_value()) << day.error();
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::is_directory(*day));
}

// --- the subscriber ---

TEST(LoggingSubscriberTest, OpensTheRunsFileInTodaysDirectoryWithoutInstallingIt) {
  test_support::SettingsSandbox sandbox;
  platform::ScopedEnv unset(std::string(kLogFilterEnv), std::nullopt);
  // The sinks are shared pointers, so the later comparison checks that they are the very same
  // objects.
  const auto sinks_before = spdlog::default_logger()->sinks();
  const auto cli = sandbox.root() / "state" / "logs" / "cli";

  auto subscriber = build_logging_subscriber({.session_name = std::nullopt, .component = "cli",
                                              .extra_directives = {"zelvo_cli=info"}});
  ASSERT_TRUE(subscriber.has_value()) << subscriber.error();
  ASSERT_NE(subscriber->sink, nullptr);
  EXPECT_EQ(subscriber->sink->path(), subscriber->file);
  EXPECT_TRUE(fs::is_regular_file(subscriber->file));
  // The path is component, day, file; two steps up from the file lead to the component's
  // directory.
  EXPECT_EQ(subscriber->file.parent_path().parent_path(), cli);
  const auto day = subscriber->file.parent_path().filename().string();
  const auto name = subscriber->file.filename().string();
  ASSERT_TRUE(has_shape(day, "####-##-##")) << day;
  ASSERT_TRUE(has_shape(name, "########_######.log")) << name;
  // Rebuilds the day from the file name: "20250307_131503.log" gives "2025-03-07". The file name
  // and its directory have to agree on the date.
  EXPECT_EQ(name.substr(0, 4) + "-" + name.substr(4, 2) + "-" + name.substr(6, 2), day);
  EXPECT_EQ(subscriber->filter.directives(), default_directives());
  EXPECT_EQ(spdlog::default_logger()->sinks(), sinks_before) << "building installs nothing";
  // The file exists once the sink is built, before anything is logged to it.
  EXPECT_TRUE(zelvo_testing::read_file(subscriber->file).empty());
}

TEST(LoggingSubscriberTest, ASessionNameBecomesPartOfTheFileName) {
  test_support::SettingsSandbox sandbox;
  auto subscriber = build_logging_subscriber({.session_name = "mcp-norrick", .component = "server",
                                              .extra_directives = {}});
  ASSERT_TRUE(subscriber.has_value()) << subscriber.error();
  EXPECT_EQ(subscriber->file.parent_path().parent_path(), sandbox.root() / "state" / "logs" / "server");
  const auto name = subscriber->file.filename().string();
  // The session name follows the time stamp after a hyphen, so names still sort by time.
  EXPECT_TRUE(has_shape(name, "########_######-mcp-norrick.log")) << name;
}

TEST(LoggingSubscriberTest, ALogDirectoryFailureEndsTheBuild) {
  test_support::SettingsSandbox sandbox;
  // Just the side effect is wanted: a plain file that blocks the component's directory.
  aged(sandbox.root() / "state" / "logs", "cli", 0s, false);
  auto subscriber = build_logging_subscriber({.session_name = std::nullopt, .component = "cli",
                                              .extra_directives = {}});
  ASSERT_FALSE(subscriber.has_value());
  EXPECT_TRUE(subscriber.error().starts_with("Failed to create log directory: ")) << subscriber.error();
}

// --- routing the loggers ---

TEST(LogRoutingTest, TheSubscriberBecomesEveryLoggersOnlySinkAndCanBeRemoved) {
  test_support::SettingsSandbox sandbox;
  platform::ScopedEnv unset(std::string(kLogFilterEnv), std::nullopt);
  auto subscriber = build_logging_subscriber({.session_name = std::nullopt, .component = "cli",
                                              .extra_directives = {"zelvo_cli=info"}});
  ASSERT_TRUE(subscriber.has_value()) << subscriber.error();

  auto earlier = zelvo_common::log_target("zelvo::tests::routing_earlier");
  // A level unlike both the default and the one the filter will give, so that the change on
  // installing and the return on removal can both be seen.
  earlier->set_level(spdlog::level::critical);
  const auto earlier_sinks = earlier->sinks();
  const auto default_sinks = spdlog::default_logger()->sinks();
  const auto default_level = spdlog::default_logger()->level();

  {
    // Covers an early exit from a failed ASSERT; on the normal path the routing is removed
    // explicitly further down.
    RoutingGuard guard;
    ASSERT_TRUE(install_logging_subscriber(*subscriber).has_value());
    // A list of one, because the routing replaces a logger's sinks instead of adding to them.
    const std::vector<spdlog::sink_ptr> only{subscriber->sink};
    EXPECT_EQ(spdlog::default_logger()->sinks(), only);
    EXPECT_EQ(earlier->sinks(), only) << "a logger registered before gets the sink too";
    EXPECT_EQ(earlier->level(), spdlog::level::info) << "and its level from the filter";
    auto later = zelvo_common::log_target("zelvo_cli::tests::routing_later");
    EXPECT_EQ(later->sinks(), only);
    EXPECT_EQ(later->level(), spdlog::level::info);
    EXPECT_EQ(zelvo_common::log_target("other_lib::routing")->level(), spdlog::level::warn);
    // The default logger's own empty name would get warn from the filter. It takes the most
    // verbose level instead, since copies inherit it and would otherwise drop events that the
    // filter lets through for their names.
    EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::info) << "the filter's most verbose level";

    // A logger made as a copy of the default one is judged by the sink's filter.
    auto copy = spdlog::default_logger()->clone("other_lib::copy");
    // This event passes the copied level of info but not the sink, which judges other_lib::copy at
    // warn. The debug event below is already stopped by its logger's level. That leaves two lines.
    copy->info("copied chatter");
    copy->warn("copied trouble");
    earlier->info("earlier ready");
    later->debug("later detail");

    // Refused even for the same subscriber: a routing has to be removed before one can be
    // installed.
    const auto second = install_logging_subscriber(*subscriber);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Failed to set global subscriber: a log routing is already installed");

    const auto lines = lines_of(subscriber->file);
    ASSERT_EQ(lines.size(), 2U) << zelvo_testing::read_file(subscriber->file);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["fields"]["message"], "copied trouble");
    EXPECT_EQ(nlohmann::json::parse(lines[1])["target"], "zelvo::tests::routing_earlier");

    // The return value tells whether there was a routing to remove, so the repeated call gives
    // false.
    EXPECT_TRUE(zelvo_common::remove_log_routing());
    EXPECT_FALSE(zelvo_common::remove_log_routing());
    // A logger from before the routing gets back its own sinks and the critical level set above,
    // not the defaults.
    EXPECT_EQ(earlier->sinks(), earlier_sinks);
    EXPECT_EQ(earlier->level(), spdlog::level::critical);
    EXPECT_EQ(later->sinks(), default_sinks) << "made during the routing, it is set as log_target makes loggers";
    EXPECT_EQ(later->level(), default_level);
  }
  EXPECT_EQ(spdlog::default_logger()->sinks(), default_sinks);
  EXPECT_EQ(spdlog::default_logger()->level(), default_level);
  // The logger stays registered after this test, so the critical level must not be left on it.
  earlier->set_level(default_level);
}

// --- the process's set-up, once ---

TEST(SetupLoggingTest, SetsUpOnceAndLaterCallsChangeNothing) {
  test_support::SettingsSandbox sandbox;
  platform::ScopedEnv unset(std::string(kLogFilterEnv), std::nullopt);
  const auto default_sinks = spdlog::default_logger()->sinks();
  const auto default_level = spdlog::default_logger()->level();
  const auto cli = sandbox.root() / "state" / "logs" / "cli";
  ASSERT_FALSE(fs::exists(cli));

  // The set-up happens once per process, so this test needs to be the first to call setup_logging.
  // Otherwise the log file would not be created in this sandbox.
  RoutingGuard guard;
  const auto before = local_day();
  const auto first = setup_logging(std::nullopt);
  const auto after = local_day();
  ASSERT_TRUE(first.has_value()) << first.error();

  const auto days = entries_of(cli);
  ASSERT_EQ(days.size(), 1U);
  EXPECT_TRUE(days[0].filename() == before || days[0].filename() == after) << days[0];
  const auto files = entries_of(days[0]);
  ASSERT_EQ(files.size(), 1U);
  const auto file = files[0];
  EXPECT_TRUE(has_shape(file.filename().string(), "########_######.log")) << file;

  // Five events under the default filter: the debug detail and the other library's info are
  // dropped, which leaves the three lines checked below.
  zelvo_common::log_target("zelvo::agents")->info("agents \"ready\"");
  zelvo_common::log_target("zelvo::agents")->debug("agents detail");
  zelvo_common::log_target("other_lib")->info("other chatter");
  zelvo_common::log_target("other_lib")->warn("other trouble");
  zelvo_common::log_target("zelvo_cli::cli")->info("cli started");

  // Reports success although the session name is ignored: the stored outcome of the first call is
  // returned. init_cli_logging shares that outcome.
  const auto second = setup_logging(std::string("mcp-norrick"));
  EXPECT_TRUE(second.has_value());
  EXPECT_TRUE(init_cli_logging(std::nullopt).has_value());
  EXPECT_EQ(entries_of(cli), days) << "no new day directory";
  EXPECT_EQ(entries_of(days[0]), files) << "no new file, none named after the session";

  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3U) << zelvo_testing::read_file(file);
  const auto agents = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(agents["target"], "zelvo::agents");
  EXPECT_EQ(agents["level"], "INFO");
  EXPECT_EQ(agents["fields"]["message"], "agents \"ready\"");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["fields"]["message"], "other trouble");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["target"], "zelvo_cli::cli");

  // Undone, so that the tests after this one log as before; the stored outcome stays.
  ASSERT_TRUE(zelvo_common::remove_log_routing());
  EXPECT_EQ(spdlog::default_logger()->sinks(), default_sinks);
  EXPECT_EQ(spdlog::default_logger()->level(), default_level);
  // A warning would pass the filter, so the unchanged count of three shows that the logger no
  // longer writes to the file.
  zelvo_common::log_target("zelvo::agents")->warn("after the routing is gone");
  EXPECT_EQ(lines_of(file).size(), 3U);
  EXPECT_TRUE(setup_logging(std::nullopt).has_value());
  EXPECT_EQ(spdlog::default_logger()->sinks(), default_sinks) << "a later call installs nothing again";
}

}  // namespace
}  // namespace zelvo::otel
