/*
 * Opens SQLite files from outside the store, reads them back as plain values and captures log
 * output. The query helpers turn a failed statement into a gtest failure plus a fallback, -1 or a
 * shorter list, so a test goes on to report. columns_of and names_of only build SQL and hand it to
 * query_texts. open_plain suits a test that watches the store's file, while pool_on takes the
 * store's own options and suits one that acts as the store does.
 */
#pragma once

// Helpers of the session store tests: database files in temporary directories, a plain
// connection for looking at a file from outside the store, and the store's log lines.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "zelvo-common/log.hpp"
#include "zelvo-provider-types/tests/async_run.hpp"
#include "zelvo/config/tests/temp_dir.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/sql/connection_pool.hpp"
#include "zelvo/session/sql/sqlite.hpp"

namespace zelvo::session::test_support {

using zelvo::config::test_support::TempDir;
using zelvo_test::run_async;

// A connection that changes nothing by opening: no journal-mode switch, foreign keys on.
inline std::unique_ptr<sql::Connection> open_plain(const std::filesystem::path& file, bool create = false) {
  sql::ConnectionOptions options;
  options.file = file;
  options.create_if_missing = create;
  options.wal = false;
  options.busy_timeout = std::chrono::milliseconds(5'000);
  auto c = sql::Connection::open(options);
  // EXPECT is used because ASSERT returns void and cannot stand in a function with a result. A
  // failed open reaches the caller as null.
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return c ? std::move(*c) : nullptr;
}

// A pool on a file with the store's connection settings, for the blocking operations.
inline std::shared_ptr<sql::ConnectionPool> pool_on(const std::filesystem::path& file,
                                                    std::chrono::milliseconds busy = std::chrono::milliseconds(30'000)) {
  auto options = store_connection_options(file);
  options.busy_timeout = busy;
  return sql::ConnectionPool::create(options, serving_pool_options());
}

// First column of the first row. -1 stands for an error and for NULL alike, but only an error also
// fails the test.
inline std::int64_t query_int(sql::Connection& c, std::string_view text) {
  auto stmt = c.prepare(text);
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message);
  if (!stmt) return -1;
  auto row = stmt->first_row();
  EXPECT_TRUE(row) << (row ? "" : row.error().message);
  if (!row) return -1;
  auto v = row->optional_int64(0);
  EXPECT_TRUE(v) << (v ? "" : v.error().message);
  // The outer value says whether the column could be read, the inner one whether it held something
  // other than NULL.
  return v && *v ? **v : -1;
}

// Every row of a one-column text query, NULL as "<null>".
inline std::vector<std::string> query_texts(sql::Connection& c, std::string_view text) {
  std::vector<std::string> out;
  auto stmt = c.prepare(text);
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message);
  if (!stmt) return out;
  for (;;) {
    auto more = stmt->step();
    EXPECT_TRUE(more) << (more ? "" : more.error().message);
    // An error and the end of the rows both stop the loop, so after an error the rows read so far
    // are returned.
    if (!more || !*more) break;
    auto row = stmt->row();
    auto v = row.optional_text(0);
    if (v) {
      out.push_back(v->value_or("<null>"));
    } else {
      // A column that does not read as text is tried as an integer, so a stored 42 comes out as
      // "42".
      auto i = row.optional_int64(0);
      out.push_back(i && *i ? std::to_string(**i) : "<null>");
    }
  }
  return out;
}

// In the order of the table's definition, since cid is the column's position.
inline std::vector<std::string> columns_of(sql::Connection& c, std::string_view table) {
  return query_texts(c, "SELECT name FROM pragma_table_info('" + std::string(table) + "') ORDER BY cid");
}

inline std::set<std::string> names_of(sql::Connection& c, std::string_view type) {
  auto v = query_texts(c, "SELECT name FROM sqlite_master WHERE type = '" + std::string(type) +
                              "' AND name NOT LIKE 'sqlite_%'");
  return {v.begin(), v.end()};
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collects what one log target writes while it lives, as "level message" lines.
class TargetLog {
 public:
  // The ring holds the last 256 entries; beyond that the oldest are lost. The logger's previous
  // level is saved before it is changed, because the destructor puts it back.
  explicit TargetLog(std::string_view target = "zelvo::session::session_manager")
      : logger_(zelvo_common::log_target(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l %v");
    previous_ = logger_->level();
    logger_->set_level(spdlog::level::info);
    logger_->sinks().push_back(sink_);
  }
  ~TargetLog() {
    auto& sinks = logger_->sinks();
    // Compares by pointer, so sinks that others added to the logger stay.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(previous_);
  }
  // A copy would remove the sink and restore the level a second time.
  TargetLog(const TargetLog&) = delete;
  TargetLog& operator=(const TargetLog&) = delete;

  std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    // Each formatted entry ends with a line break, which is cut so that tests can compare with
    // plain text such as "info opened".
    for (auto& l : lines) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_;
};

}  // namespace zelvo::session::test_support
