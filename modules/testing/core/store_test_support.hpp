#pragma once

// Helpers of the session store tests: database files in temporary directories, a plain
// connection for looking at a file from outside the store, and the store's log lines.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "testing/async_run.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/sql/connection_pool.hpp"
#include "zelvo/session/sql/sqlite.hpp"

namespace zelvo::session::test_support {

using zelvo_testing::TempDir;
using zelvo_testing::run_async;

// A connection that changes nothing by opening: no journal-mode switch, foreign keys on.
inline std::unique_ptr<sql::Connection> open_plain(const std::filesystem::path& file, bool create = false) {
  sql::ConnectionOptions options;
  options.file = file;
  options.create_if_missing = create;
  options.wal = false;
  options.busy_timeout = std::chrono::milliseconds(5'000);
  auto c = sql::Connection::open(options);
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

inline std::int64_t query_int(sql::Connection& c, std::string_view text) {
  auto stmt = c.prepare(text);
  EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message);
  if (!stmt) return -1;
  auto row = stmt->first_row();
  EXPECT_TRUE(row) << (row ? "" : row.error().message);
  if (!row) return -1;
  auto v = row->optional_int64(0);
  EXPECT_TRUE(v) << (v ? "" : v.error().message);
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
    if (!more || !*more) break;
    auto row = stmt->row();
    auto v = row.optional_text(0);
    if (v) {
      out.push_back(v->value_or("<null>"));
    } else {
      auto i = row.optional_int64(0);
      out.push_back(i && *i ? std::to_string(**i) : "<null>");
    }
  }
  return out;
}

// Every row of `columns` (a comma-separated list) from `rest` ("FROM ... ORDER BY ..."), each row
// as its SQL-quoted values joined by "|": NULL, 12, 0.5, 'text'.
inline std::vector<std::string> quoted_rows(sql::Connection& c, std::string_view columns, std::string_view rest) {
  std::string select;
  std::string_view remaining = columns;
  while (!remaining.empty()) {
    const auto comma = remaining.find(',');
    auto column = remaining.substr(0, comma);
    while (column.starts_with(' ')) column.remove_prefix(1);
    if (!select.empty()) select += " || '|' || ";
    select += "quote(" + std::string(column) + ")";
    remaining = comma == std::string_view::npos ? std::string_view() : remaining.substr(comma + 1);
  }
  return query_texts(c, "SELECT " + select + " " + std::string(rest));
}

inline std::vector<std::string> columns_of(sql::Connection& c, std::string_view table) {
  return query_texts(c, "SELECT name FROM pragma_table_info('" + std::string(table) + "') ORDER BY cid");
}

inline std::set<std::string> names_of(sql::Connection& c, std::string_view type) {
  auto v = query_texts(c, "SELECT name FROM sqlite_master WHERE type = '" + std::string(type) +
                              "' AND name NOT LIKE 'sqlite_%'");
  return {v.begin(), v.end()};
}

inline std::string file_bytes(const std::filesystem::path& p) { return zelvo_testing::read_file(p); }

// Runs the coroutines `make_task(0)` to `make_task(count - 1)` (each giving true on success) all at
// once on four threads; how many of them failed.
template <class F>
int failures_running_concurrently(int count, F make_task) {
  boost::asio::thread_pool io(4);
  std::atomic<int> failures{0};
  for (int i = 0; i < count; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          const bool ok = co_await make_task(i);
          if (!ok) ++failures;
        },
        boost::asio::detached);
  }
  io.join();
  return failures.load();
}

// What the store's opening logs while it lives, as "level message" lines.
class StoreLog : public zelvo_testing::LogCapture {
 public:
  StoreLog() : LogCapture(*zelvo_common::log_target("zelvo::session::session_manager")) {}
};

// A store whose database is open, its serving pool, and a plain connection to its file.
struct OpenedStore {
  TempDir dir;
  SessionStore store{dir.path()};
  SessionPool pool;
  std::unique_ptr<sql::Connection> db;

  OpenedStore() {
    auto opened = run_async(session_store(store));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    if (opened) pool = *opened;
    db = open_plain(store.database_path());
  }
  std::filesystem::path path() const { return store.database_path(); }
  void run(std::string_view sql) {
    auto r = db->execute_script(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
};

}  // namespace zelvo::session::test_support
