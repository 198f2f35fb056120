/*
 * Lends out SQLite connections and takes each back when its PooledConnection is destroyed, with
 * `mutex_` guarding the counts and the queues. An acquirer queues a ticket; the ticket at the
 * front may take an idle connection or claim a slot for a new one, while the rest sleep on
 * `changed_`. Slots are claimed and freed under the lock, but connections open and close outside
 * it, so slow file work does not hold up other callers. The first connection given back for reuse
 * starts a reaper thread that closes expired idle ones, and close() waits for all loans to end
 * before it stops that thread.
 */
#include "zelvo/session/sql/connection_pool.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "zelvo-common/log.hpp"

namespace zelvo::session::sql {

namespace {

Error pool_closed() { return Error{Error::Kind::PoolClosed, 0, "attempted to acquire a connection on a closed pool"}; }

Error pool_timed_out() {
  return Error{Error::Kind::PoolTimedOut, 0, "pool timed out while waiting for an open connection"};
}

}  // namespace

// A handle that was moved from holds neither pool nor connection, so it gives nothing back.
PooledConnection::~PooledConnection() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_), opened_at_);
}

std::shared_ptr<ConnectionPool> ConnectionPool::create(ConnectionOptions connection, PoolOptions pool) {
  // With no slots at all, an acquire could only time out.
  if (pool.max_connections == 0) pool.max_connections = 1;
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(connection), pool));
}

ConnectionPool::ConnectionPool(ConnectionOptions connection, PoolOptions pool)
    : connection_options_(std::move(connection)), pool_options_(pool) {}

ConnectionPool::~ConnectionPool() {
  // Every PooledConnection holds the pool, so nothing is in use here; the reaper stops first.
  if (reaper_.joinable()) {
    reaper_.request_stop();
    reaper_.join();
  }
}

std::size_t ConnectionPool::size() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool ConnectionPool::expired(const Idle& idle, Clock::time_point now) const {
  return now - idle.idle_since >= pool_options_.idle_timeout || now - idle.opened_at >= pool_options_.max_lifetime;
}

Result<PooledConnection> ConnectionPool::acquire() {
  const auto start = Clock::now();
  const auto deadline = start + pool_options_.acquire_timeout;
  auto warn_if_slow = [&] {
    auto waited = Clock::now() - start;
    if (waited > pool_options_.slow_acquire_warning) {
      zelvo_common::log_target("zelvo::session::sql")
          ->warn("acquiring a database connection took {} ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    }
  };

  std::unique_lock lock(mutex_);
  if (closed_) return std::unexpected(pool_closed());
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  auto leave_queue = [&] {
    // The next ticket may now be at the front, so its owner has to be woken to look.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    changed_.notify_all();
  };

  for (;;) {
    if (closed_) {
      leave_queue();
      return std::unexpected(pool_closed());
    }
    if (waiting_.front() == ticket) {
      while (!idle_.empty()) {
        // Taking from the back reuses the connection given back last and lets the others age out.
        Idle idle = std::move(idle_.back());
        idle_.pop_back();
        const bool usable = !expired(idle, Clock::now()) &&
                            !(pool_options_.test_before_acquire && idle.connection->in_transaction());
        if (usable) {
          leave_queue();
          lock.unlock();
          warn_if_slow();
          return PooledConnection(shared_from_this(), std::move(idle.connection), idle.opened_at);
        }
        // The ticket stays queued while the lock is released, so no other acquirer can get ahead.
        --open_;
        lock.unlock();
        idle.connection.reset();
        lock.lock();
      }
      if (open_ < pool_options_.max_connections) {
        // Claiming the slot before unlocking keeps parallel opens within the maximum; a failed
        // open returns it below.
        ++open_;
        leave_queue();
        lock.unlock();
        auto opened = Connection::open(connection_options_);
        if (!opened) {
          lock.lock();
          --open_;
          changed_.notify_all();
          return std::unexpected(std::move(opened.error()));
        }
        warn_if_slow();
        return PooledConnection(shared_from_this(), std::move(*opened), Clock::now());
      }
    }
    // Tested after an attempt, so a caller woken late still gets a connection if one is free and
    // its turn has come.
    if (Clock::now() >= deadline) {
      leave_queue();
      return std::unexpected(pool_timed_out());
    }
    changed_.wait_until(lock, deadline);
  }
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection, Clock::time_point opened_at) {
  // A transaction left open (its owner failed before committing) is undone here; a connection
  // that cannot leave it is not reused.
  if (connection->in_transaction()) {
    (void)connection->execute_script("ROLLBACK");
    if (connection->in_transaction()) connection.reset();
  }
  std::unique_lock lock(mutex_);
  const auto now = Clock::now();
  if (!connection || closed_ || now - opened_at >= pool_options_.max_lifetime) {
    // The slot is freed even when the connection is already gone; a waiter or close() may be
    // waiting for it.
    --open_;
    changed_.notify_all();
    lock.unlock();
    return;  // `connection` closes here, outside the lock
  }
  idle_.push_back(Idle{std::move(connection), opened_at, now});
  changed_.notify_all();
  ++idle_generation_;
  if (!reaper_.joinable()) {
    reaper_ = std::jthread([this](std::stop_token stop) { reap_loop(std::move(stop)); });
  } else {
    reaper_wake_.notify_all();
  }
}

void ConnectionPool::reap_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> doomed;
    auto next = Clock::time_point::max();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(*it, now)) {
        doomed.push_back(std::move(it->connection));
        it = idle_.erase(it);
        --open_;
      } else {
        // The earlier limit counts: opened 29 minutes ago and idle for 5, a connection is due in 1
        // minute under the default limits.
        next = std::min({next, it->idle_since + pool_options_.idle_timeout, it->opened_at + pool_options_.max_lifetime});
        ++it;
      }
    }
    if (!doomed.empty()) {
      changed_.notify_all();
      lock.unlock();
      doomed.clear();
      lock.lock();
      continue;
    }
    // Read under the same lock as the scan, so a connection given back later ends the wait and has
    // its expiry considered.
    const auto seen = idle_generation_;
    auto woken = [&] { return idle_generation_ != seen; };
    if (next == Clock::time_point::max()) {
      reaper_wake_.wait(lock, stop, woken);
    } else {
      reaper_wake_.wait_until(lock, stop, next, woken);
    }
  }
}

void ConnectionPool::close() {
  std::vector<Idle> idle;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // Waiting acquirers wake up and return PoolClosed. A caller that still holds a connection
    // itself would wait here forever.
    changed_.notify_all();
    // Connections in use come back through give_back, which closes them now.
    changed_.wait(lock, [&] { return open_ == idle_.size(); });
    for (auto& i : idle_) idle.push_back(std::move(i));
    idle_.clear();
    open_ = 0;
  }
  if (reaper_.joinable()) {
    // Joined without the lock, which the reaper needs to leave its wait.
    reaper_.request_stop();
    reaper_.join();
  }
  // `idle` closes its connections here.
}

}  // namespace zelvo::session::sql
