#pragma once

// The opened database as the store's own operations reach it. Reads run on the database threads
// with connections of the serving pool; writes run on the writer thread, one at a time, through
// the writer's single connection, after which the sessions kept after reading learn what the
// write changed (snapshot_cache.hpp). Only the store's own sources include this.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "zelvo/session/database_threads.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/snapshot_cache.hpp"
#include "zelvo/session/sql/connection_pool.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

struct OpenStore {
  OpenStore(SessionPool readers, SessionPool writer, sql::ConnectionOptions options)
      : snapshots(std::move(options), SnapshotCache::Limits{}), writer(std::move(writer)), readers(std::move(readers)) {}

  // Declared first so that it goes last: the writer's connection reports to it until closed.
  SnapshotCache snapshots;
  SessionPool writer;
  SessionPool readers;
  // Held for a whole write, from the kept sessions' before to their after.
  std::mutex writing;
};

// The store's opened database, opening it when no opening has succeeded yet (`session_store`).
boost::asio::awaitable<StoreResult<std::shared_ptr<OpenStore>>> open_store(SessionStore& store);

// Runs `work(writer)` on the writer thread, between the kept sessions' before and after.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, sql::ConnectionPool&>> write_store(SessionStore& store, F work) {
  using R = std::invoke_result_t<F&, sql::ConnectionPool&>;
  auto open = co_await open_store(store);
  if (!open) co_return R(std::unexpect, std::move(open.error()));
  // The job captures references only: g++ 12 may destroy what a temporary of a co_await
  // expression owns twice.
  OpenStore& o = **open;
  co_return co_await on_writer_thread([&work, &o] {
    struct Scope {
      OpenStore& store;
      std::lock_guard<std::mutex> one_at_a_time;
      explicit Scope(OpenStore& s) : store(s), one_at_a_time(s.writing) { store.snapshots.before_write(*store.writer); }
      ~Scope() { store.snapshots.after_write(*store.writer); }
      Scope(const Scope&) = delete;
      Scope& operator=(const Scope&) = delete;
    } scope(o);
    return work(*o.writer);
  });
}

// The settings of the writer's pool: one connection.
sql::PoolOptions writer_pool_options();

// One text column of the session's row (`column` is one of the table's own names), none when it
// is NULL; session_not_found when the session has no row.
StoreResult<std::optional<std::string>> session_row_text(const sql::Transaction& tx, std::string_view column,
                                                         std::string_view session_id);

}  // namespace zelvo::session
