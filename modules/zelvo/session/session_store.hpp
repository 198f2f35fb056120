#pragma once

// The handle of one session database, `sessions.db` in the `sessions` directory under a data
// directory. The file is opened by the first operation that asks for the handle's connection
// pool (`session_store`), not before: the directory is created, a new file receives the whole
// schema and an older one its missing migration steps. After that, reads are served by the
// serving pool of up to ten connections on the database threads, and the store's own writes go
// through one connection of their own (the writer) on a thread of their own, one write at a time
// in the order they were made, so that writes waiting for another process's lock hold up no
// read. The sessions read are kept, shared, for as long as they are what the file holds
// (snapshot_cache.hpp). A failed opening is not remembered; the next operation tries again.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

namespace sql {
class ConnectionPool;
struct ConnectionOptions;
struct PoolOptions;
class Transaction;
}  // namespace sql

struct OpenStore;

inline constexpr std::size_t kServingPoolSize = 10;

// The opened database: copies share the same connections.
using SessionPool = std::shared_ptr<sql::ConnectionPool>;

class SessionStore {
 public:
  // Touches nothing on disk.
  explicit SessionStore(const std::filesystem::path& data_dir);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The data directory joined with `sessions`.
  const std::filesystem::path& sessions_dir() const { return sessions_dir_; }
  // `sessions.db` in the sessions directory.
  std::filesystem::path database_path() const { return sessions_dir_ / "sessions.db"; }

 private:
  friend boost::asio::awaitable<StoreResult<std::shared_ptr<OpenStore>>> open_store(SessionStore& store);
  struct Cell;
  std::filesystem::path sessions_dir_;
  std::unique_ptr<Cell> cell_;
};

// The process-wide handle, built on the first successful call from the agent's data directory;
// every later call returns the same one. Fails (and builds nothing) when the data directory
// cannot be resolved.
StoreResult<std::shared_ptr<SessionStore>> shared_session_store();

// The store's serving pool, opening the database when no opening has succeeded yet. One caller
// at a time runs the opening; the others wait for it without holding a thread and then find
// the pool, or, when it failed, run an opening of their own. Writes made through this pool
// rather than the store's operations are, for the kept sessions, another connection's.
boost::asio::awaitable<StoreResult<SessionPool>> session_store(SessionStore& store);

// The opening itself, blocking (it runs on the database threads): directory, a one-connection
// setup pool, schema creation or migration, then a new serving pool, whose connections open on
// demand. A file that is not a database, or whose schema is newer than this program's, is
// refused and left exactly as it was.
StoreResult<SessionPool> open_session_store(const SessionStore& store);

// Writes that are stored together or not at all, run inside one open transaction; the runner
// commits it.
using TransactionWork = std::function<StoreResult<void>(const sql::Transaction&)>;

namespace blocking {
// Runs `work` in one immediate transaction on a connection of `pool` and commits when it
// succeeds; a failure rolls all of it back.
StoreResult<void> in_immediate_transaction(sql::ConnectionPool& pool, const TransactionWork& work);
}  // namespace blocking

// The same through the store's writer. Borrows `work` until the returned awaitable completes.
boost::asio::awaitable<StoreResult<void>> store_in_transaction(SessionStore& store, const TransactionWork& work);

// The settings of every connection to the file, and of the two pools.
sql::ConnectionOptions store_connection_options(const std::filesystem::path& database);
sql::PoolOptions setup_pool_options();
sql::PoolOptions serving_pool_options();

}  // namespace zelvo::session
