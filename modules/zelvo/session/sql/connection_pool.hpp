#pragma once

// A blocking pool of SQLite connections to one file. Connections open lazily, up to a maximum;
// a caller that finds none free waits its turn (waiters are served in arrival order) up to the
// acquire time-out. A connection given back inside a transaction is rolled back, and closed
// when that fails. Idle connections close after the idle time-out, every connection after its
// maximum lifetime.
//
// Acquiring blocks: call it on the database threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "zelvo/session/sql/sqlite.hpp"

namespace zelvo::session::sql {

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{10 * 60'000};
  std::chrono::milliseconds max_lifetime{30 * 60'000};
  // Check an idle connection before handing it out (it must not be left inside a transaction).
  bool test_before_acquire = true;
  // An acquire that waits longer than this is logged as a warning.
  std::chrono::milliseconds slow_acquire_warning{2'000};
};

class ConnectionPool;

// A connection taken from the pool; given back when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  friend class ConnectionPool;
  using Clock = std::chrono::steady_clock;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> connection,
                   Clock::time_point opened_at)
      : pool_(std::move(pool)), connection_(std::move(connection)), opened_at_(opened_at) {}

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Connection> connection_;
  Clock::time_point opened_at_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Opens nothing yet.
  static std::shared_ptr<ConnectionPool> create(ConnectionOptions connection, PoolOptions pool = {});
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  Result<PooledConnection> acquire();
  // Refuses new work, waits until every connection taken has been given back, and closes all.
  void close();

  const ConnectionOptions& connection_options() const { return connection_options_; }
  const PoolOptions& pool_options() const { return pool_options_; }
  // Connections currently open, in use or idle.
  std::size_t size() const;

 private:
  friend class PooledConnection;
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point opened_at;
    Clock::time_point idle_since;
  };

  ConnectionPool(ConnectionOptions connection, PoolOptions pool);
  void give_back(std::unique_ptr<Connection> connection, Clock::time_point opened_at);
  bool expired(const Idle& idle, Clock::time_point now) const;
  void reap_loop(std::stop_token stop);

  ConnectionOptions connection_options_;
  PoolOptions pool_options_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Idle> idle_;         // most recently given back at the back
  std::size_t open_ = 0;          // idle + in use + being opened
  std::deque<std::uint64_t> waiting_;  // tickets of waiting acquirers, in arrival order
  std::uint64_t next_ticket_ = 0;
  bool closed_ = false;
  std::uint64_t idle_generation_ = 0;  // counts connections given back, to wake the reaper

  std::condition_variable_any reaper_wake_;
  std::jthread reaper_;
};

}  // namespace zelvo::session::sql
