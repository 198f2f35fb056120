/*
 * Opens the session database on first use and runs reads and writes against it. A caller of
 * open_store looks in the handle's Cell, queues at the Gate on a miss and looks again; only then
 * does open_session_store run on the database threads, preparing the schema through a short-lived
 * setup pool before it makes the serving pool. That pool and a separate one-connection writer are
 * then published together in the Cell. The gate is held across the suspension of an opening, while
 * the Cell's mutex covers only the copy or assignment of the pointer.
 */
#include "zelvo/session/session_store.hpp"

#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelvo/config/app_dirs.hpp"
#include "zelvo/session/database_threads.hpp"
#include "zelvo/session/schema.hpp"
#include "zelvo/session/sql/connection_pool.hpp"
#include "zelvo/session/store_access.hpp"

namespace zelvo::session {

namespace asio = boost::asio;

namespace {

// Admits one holder at a time. Waiters are let in in arrival order and wait without holding a
// thread: each is resumed on its own executor when its turn comes.
class Gate {
 public:
  asio::awaitable<void> enter() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          // Braced initialisers run left to right, so the executor is read from the handler before
          // the handler is moved away.
          Waiter waiter{asio::get_associated_executor(handler), std::move(handler)};
          std::unique_lock lock(mutex_);
          // With A inside, B and C queue up as [B, C]: A's leave() resumes B, B's resumes C, and
          // C's finds the queue empty and clears held_.
          if (held_) {
            waiters_.push_back(std::move(waiter));
            return;
          }
          held_ = true;
          lock.unlock();
          resume(std::move(waiter));
        },
        asio::use_awaitable);
  }

  // Hands the gate to the next waiter, or opens it.
  void leave() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // held_ stays true during the handover, so a newcomer that arrives before the chosen waiter
    // has resumed queues up instead of slipping in ahead of it.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    resume(std::move(next));
  }

 private:
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;
  };

  // Posting instead of calling keeps the resumed coroutine from running inside enter() or inside
  // the destructor of the leaving GatePass. The handler is move-only and is consumed by its single
  // call, hence the mutable lambda.
  static void resume(Waiter waiter) {
    asio::post(waiter.executor, [h = std::move(waiter.handler)]() mutable { std::move(h)(); });
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter> waiters_;
};

// Leaves the gate however its holder leaves.
class GatePass {
 public:
  // Does not enter the gate itself: enter() must have completed first, or the destructor would
  // hand on a gate that another caller holds.
  explicit GatePass(Gate& gate) : gate_(gate) {}
  ~GatePass() { gate_.leave(); }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;

 private:
  Gate& gate_;
};

// Runs on the setup connection alone. Creation or migration happens inside one immediate
// transaction, so any return before the commit leaves the schema as it was.
StoreResult<void> prepare_schema(sql::ConnectionPool& setup) {
  auto connection = setup.acquire();
  if (!connection) return std::unexpected(StoreError::from(std::move(connection.error())));
  sql::Connection& db = **connection;

  // Read before anything is written or switched: a file that is not a database fails here, and
  // a newer one is refused, both untouched.
  auto stored = stored_schema_version(db);
  if (!stored) return std::unexpected(StoreError::from(std::move(stored.error())));
  // An equal version passes this test and still goes through migrate_schema below.
  if (*stored > kSchemaVersion) return std::unexpected(newer_schema_error(*stored));
  // Stands before the transaction because SQLite cannot switch to write-ahead logging inside one.
  if (auto r = db.use_wal(); !r) return std::unexpected(StoreError::from(std::move(r.error())));

  auto has_schema = has_schema_version_table(db);
  if (!has_schema) return std::unexpected(StoreError::from(std::move(has_schema.error())));

  auto tx = sql::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(StoreError::from(std::move(tx.error())));
  if (!*has_schema) {
    if (auto r = create_schema(*tx); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  } else {
    if (auto r = migrate_schema(*tx); !r) return r;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  return {};
}

}  // namespace

// State shared by the callers of one handle. `open` is guarded by `mutex` and stays null until an
// opening succeeds.
struct SessionStore::Cell {
  std::mutex mutex;
  std::shared_ptr<OpenStore> open;
  // Admits one opener at a time.
  Gate gate;

  // Returns a copy of the pointer, so the caller's OpenStore stays alive after the mutex is
  // released.
  std::shared_ptr<OpenStore> current() {
    std::lock_guard lock(mutex);
    return open;
  }
};

SessionStore::SessionStore(const std::filesystem::path& data_dir)
    : sessions_dir_(data_dir / "sessions"), cell_(std::make_unique<Cell>()) {}

// Defined here, where Cell is complete, because destroying the unique_ptr needs the full type.
SessionStore::~SessionStore() = default;

// The mutex is held while the directory is resolved, so concurrent first callers cannot build two
// handles. A failure leaves `shared` null, and the next call resolves the directory again.
StoreResult<std::shared_ptr<SessionStore>> shared_session_store() {
  static std::mutex mutex;
  static std::shared_ptr<SessionStore> shared;
  std::lock_guard lock(mutex);
  if (!shared) {
    auto data = config::resolve_app_dir(config::AppDirKind::Data);
    if (!data) return std::unexpected(StoreError{StoreError::Kind::Io, std::move(data.error()), {}, {}});
    shared = std::make_shared<SessionStore>(*data);
  }
  return shared;
}

// `store` is borrowed across suspensions and must outlive the returned awaitable.
asio::awaitable<StoreResult<std::shared_ptr<OpenStore>>> open_store(SessionStore& store) {
  SessionStore::Cell& cell = *store.cell_;
  if (auto open = cell.current()) co_return open;
  co_await cell.gate.enter();
  GatePass pass(cell.gate);
  // Second look, for callers that queued behind a successful opening: without it each of them
  // would open the database again and replace the pools already published.
  if (auto open = cell.current()) co_return open;
  auto opened = co_await on_database_threads([&store] { return open_session_store(store); });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const auto options = store_connection_options(store.database_path());
  auto writer = sql::ConnectionPool::create(options, writer_pool_options());
  auto open = std::make_shared<OpenStore>(std::move(*opened), std::move(writer), options);
  // Taken after the last co_await, so the mutex is never held across a suspension. Locals are
  // destroyed in reverse order, which releases this lock before `pass` admits the next waiter, who
  // then finds the pointer set.
  std::lock_guard lock(cell.mutex);
  cell.open = open;
  co_return open;
}

asio::awaitable<StoreResult<SessionPool>> session_store(SessionStore& store) {
  auto open = co_await open_store(store);
  if (!open) co_return std::unexpected(std::move(open.error()));
  co_return (*open)->readers;
}

namespace blocking {

StoreResult<void> in_immediate_transaction(sql::ConnectionPool& pool, const TransactionWork& work) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(StoreError::from(std::move(connection.error())));
  // Declared after `connection` and so destroyed before it: on an early return the rollback
  // happens while the connection is still held.
  auto tx = sql::Transaction::begin_immediate(**connection);
  if (!tx) return std::unexpected(StoreError::from(std::move(tx.error())));
  if (auto done = work(*tx); !done) return done;
  if (auto r = tx->commit(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  return {};
}

}  // namespace blocking

asio::awaitable<StoreResult<void>> store_in_transaction(SessionStore& store, const TransactionWork& work) {
  co_return co_await write_store(
      store, [&](sql::ConnectionPool& writer) { return blocking::in_immediate_transaction(writer, work); });
}

sql::ConnectionOptions store_connection_options(const std::filesystem::path& database) {
  sql::ConnectionOptions options;
  options.file = database;
  options.create_if_missing = true;
  options.wal = true;
  options.foreign_keys = true;
  // A connection that finds the file locked keeps retrying for up to 30 seconds before it reports
  // the database busy.
  options.busy_timeout = std::chrono::seconds(30);
  return options;
}

sql::PoolOptions setup_pool_options() {
  sql::PoolOptions options;
  options.max_connections = 1;
  return options;
}

sql::PoolOptions serving_pool_options() {
  sql::PoolOptions options;
  options.max_connections = kServingPoolSize;
  return options;
}

// SQLite admits one writer at a time, so a single connection makes this store's writes wait for
// one another here rather than compete for the file lock.
sql::PoolOptions writer_pool_options() {
  sql::PoolOptions options;
  options.max_connections = 1;
  return options;
}

// The column name is spliced into the SQL, since a parameter cannot stand for an identifier; it
// must name a column of `sessions`. A NULL column gives an empty optional, while a missing row is
// a session-not-found error.
StoreResult<std::optional<std::string>> session_row_text(const sql::Transaction& tx, std::string_view column,
                                                         std::string_view session_id) {
  auto select = tx.prepare("SELECT " + std::string(column) + " FROM sessions WHERE id = ?");
  if (!select) return std::unexpected(StoreError::from(std::move(select.error())));
  select->bind(1, session_id);
  auto found = select->step();
  if (!found) return std::unexpected(StoreError::from(std::move(found.error())));
  if (!*found) return std::unexpected(StoreError::session_not_found(session_id));
  auto text = select->row().optional_text(0);
  if (!text) return std::unexpected(StoreError::from(std::move(text.error())));
  return std::move(*text);
}

StoreResult<SessionPool> open_session_store(const SessionStore& store) {
  const auto path = store.database_path();
  std::error_code ec;
  // A directory that already exists is not an error here, so reopening takes the same path as the
  // first opening.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return std::unexpected(
        StoreError{StoreError::Kind::Io, "Failed to create session database directory", ec.message(), {}});
  }
  // The setup connection switches the file to write-ahead logging only once it knows the file is
  // one it may change.
  auto setup_options = store_connection_options(path);
  setup_options.wal = false;
  auto setup = sql::ConnectionPool::create(setup_options, setup_pool_options());
  auto prepared = prepare_schema(*setup);
  // Closed before the outcome is examined, so a failed preparation does not leave the setup
  // connection open either.
  setup->close();
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return sql::ConnectionPool::create(store_connection_options(path), serving_pool_options());
}

}  // namespace zelvo::session
