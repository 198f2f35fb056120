/*
 * Wraps SQLite's C interface in owning types that return failures as Result values. A Connection
 * prepares statements and caches them by their text; a Statement borrows one, binds parameters,
 * steps through it and on destruction returns it to the cache or finalizes it. A Row is a view of
 * the row its Statement currently stands on, and its readers check the stored type instead of
 * letting SQLite convert. Rows therefore depend on their Statement, and Statements on their
 * Connection, which must outlive them. A Transaction rolls back on destruction unless its commit
 * succeeded.
 */
#include "zelvo/session/sql/sqlite.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "zelvo/session/store_counters.hpp"

namespace zelvo::session::sql {

namespace {

// Statements kept prepared per connection; beyond this a statement is compiled for its one use.
constexpr std::size_t kStatementCacheSize = 100;

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

}  // namespace

Error row_not_found() {
  return Error{Error::Kind::RowNotFound, 0, "no rows returned by a query that expected to return at least one row"};
}

// --- Row -----------------------------------------------------------------------------------------

int Row::column_count() const { return sqlite3_column_count(stmt_); }

// Names must match exactly, case included, and the leftmost column wins when two share a name.
// Rows made by a Statement search its collected names; without those, SQLite is asked for each
// column in turn.
std::optional<int> Row::index_of(std::string_view name) const {
  if (names_ != nullptr) {
    for (std::size_t i = 0; i < names_->size(); ++i)
      if ((*names_)[i] == name) return static_cast<int>(i);
    return std::nullopt;
  }
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* n = sqlite3_column_name(stmt_, i);
    if (n != nullptr && name == n) return i;
  }
  return std::nullopt;
}

// Used for error messages, so a column without a name still gets a label: index 2 becomes `#2`.
std::string Row::column_label(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n != nullptr ? std::string(n) : fmt::format("#{}", index);
}

Error Row::column_error(int index, std::string_view what) const {
  return Error{Error::Kind::Column, 0, fmt::format("column `{}`: {}", column_label(index), what)};
}

// A reference with an index of 0 or more goes by position, any other by name. The upper bound is
// checked here because SQLite does not define what reading a column out of range gives: with three
// columns, 2 passes and 3 is an error.
Result<int> Row::resolve(const ColumnRef& c) const {
  if (c.index_ >= 0) {
    if (c.index_ >= sqlite3_column_count(stmt_)) {
      return std::unexpected(Error{Error::Kind::Column, 0, fmt::format("no column at index {}", c.index_)});
    }
    return c.index_;
  }
  if (auto i = index_of(c.name_)) return *i;
  return std::unexpected(Error{Error::Kind::Column, 0, fmt::format("no column named `{}`", c.name_)});
}

bool Row::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

// NULL becomes an empty optional, while a missing column or a wrong type is still an error. The
// reader is handed the resolved index, so a name is looked up only once.
template <class T, class F>
Result<std::optional<T>> Row::optional_of(ColumnRef c, F&& read) const {
  auto index = resolve(c);
  if (!index) return std::unexpected(std::move(index.error()));
  if (is_null(*index)) return std::optional<T>();
  auto v = read(*index);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

// Insists on a stored INTEGER. SQLite itself would turn the text `12` into 12 and the text `abc`
// into 0, which would hide bad data.
Result<std::int64_t> Row::int64(ColumnRef c) const {
  auto index = resolve(c);
  if (!index) return std::unexpected(std::move(index.error()));
  const int type = sqlite3_column_type(stmt_, *index);
  if (type != SQLITE_INTEGER) {
    return std::unexpected(column_error(*index, fmt::format("expected INTEGER, found {}", storage_class_name(type))));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, *index));
}

Result<std::optional<std::int64_t>> Row::optional_int64(ColumnRef c) const {
  return optional_of<std::int64_t>(c, [this](int i) { return int64(i); });
}

// Resolves the column first so that the range error can name it. 2147483647 is returned,
// 2147483648 is an error rather than a wrapped negative number.
Result<std::int32_t> Row::int32(ColumnRef c) const {
  auto index = resolve(c);
  if (!index) return std::unexpected(std::move(index.error()));
  auto wide = int64(*index);
  if (!wide) return std::unexpected(std::move(wide.error()));
  if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(column_error(*index, fmt::format("{} does not fit a 32-bit integer", *wide)));
  }
  return static_cast<std::int32_t>(*wide);
}

Result<std::optional<std::int32_t>> Row::optional_int32(ColumnRef c) const {
  return optional_of<std::int32_t>(c, [this](int i) { return int32(i); });
}

Result<double> Row::real(ColumnRef c) const {
  auto index = resolve(c);
  if (!index) return std::unexpected(std::move(index.error()));
  const int type = sqlite3_column_type(stmt_, *index);
  // A whole number may be stored as INTEGER, depending on the column's declared type, so 3 is
  // accepted and read as 3.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    return std::unexpected(column_error(*index, fmt::format("expected REAL, found {}", storage_class_name(type))));
  }
  return sqlite3_column_double(stmt_, *index);
}

Result<std::optional<double>> Row::optional_real(ColumnRef c) const {
  return optional_of<double>(c, [this](int i) { return real(i); });
}

// Any integer but 0 is true, so 2 and -1 are too; NULL or text is an error.
Result<bool> Row::boolean(ColumnRef c) const {
  auto v = int64(c);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}

// The view points into memory SQLite owns: it ends with the next step, reset or finalization of
// the statement. Use text() for a copy that lasts longer.
Result<std::string_view> Row::text_view(ColumnRef c) const {
  auto index = resolve(c);
  if (!index) return std::unexpected(std::move(index.error()));
  const int type = sqlite3_column_type(stmt_, *index);
  if (type != SQLITE_TEXT) {
    return std::unexpected(column_error(*index, fmt::format("expected TEXT, found {}", storage_class_name(type))));
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *index));
  // Asked after the text, so that it is the length of the UTF-8 form just fetched. Taking the
  // length from here keeps zero bytes inside the text.
  const int size = sqlite3_column_bytes(stmt_, *index);
  return std::string_view(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string_view>> Row::optional_text_view(ColumnRef c) const {
  return optional_of<std::string_view>(c, [this](int i) { return text_view(i); });
}

Result<std::string> Row::text(ColumnRef c) const {
  auto view = text_view(c);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::string(*view);
}

Result<std::optional<std::string>> Row::optional_text(ColumnRef c) const {
  return optional_of<std::string>(c, [this](int i) { return text(i); });
}

// Accepts two stored forms: an INTEGER is whole seconds since 1970 (86400 is 1970-01-02 00:00:00),
// and TEXT goes through the parser for stored date-times. Another type fails in text(), so its
// error says that TEXT was expected.
Result<zelvo_common::UtcDateTime> Row::date_time(ColumnRef c) const {
  auto index = resolve(c);
  if (!index) return std::unexpected(std::move(index.error()));
  const int type = sqlite3_column_type(stmt_, *index);
  if (type == SQLITE_INTEGER) {
    return zelvo_common::UtcDateTime{std::chrono::sys_seconds(std::chrono::seconds(sqlite3_column_int64(stmt_, *index))),
                                     0};
  }
  auto t = text(*index);
  if (!t) return std::unexpected(std::move(t.error()));
  auto parsed = zelvo_common::parse_stored_date_time(*t);
  if (!parsed) return std::unexpected(column_error(*index, fmt::format("not a date-time: {}", parsed.error())));
  return *parsed;
}

Result<std::optional<zelvo_common::UtcDateTime>> Row::optional_date_time(ColumnRef c) const {
  return optional_of<zelvo_common::UtcDateTime>(c, [this](int i) { return date_time(i); });
}

// --- Statement -----------------------------------------------------------------------------------

Statement::Statement(Connection* connection, sqlite3_stmt* stmt, bool* in_use)
    : connection_(connection), stmt_(stmt), in_use_(in_use) {}

// Clearing the source's `stmt_` makes its destructor do nothing; otherwise the statement would be
// reset or finalized while the new owner uses it.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(other.in_use_),
      bind_error_(std::move(other.bind_error_)),
      names_(std::move(other.names_)) {}

// Collects the column names at the first row and reuses them for the later ones. The Row points at
// this Statement's own `names_`, so it must not be used after the Statement is moved or destroyed.
Row Statement::row() const {
  if (!names_) {
    names_.emplace();
    const int count = sqlite3_column_count(stmt_);
    names_->reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const char* n = sqlite3_column_name(stmt_, i);
      // A name SQLite could not give matches nothing.
      names_->push_back(n != nullptr ? std::string_view(n) : std::string_view("\0", 1));
    }
  }
  return Row(stmt_, &*names_);
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    // Without the reset, a half-read query would keep its read lock and snapshot; without
    // clearing, the next user of this text would inherit the old parameters. Both come before the
    // flag offers the statement for reuse.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

// Lets bind calls be chained without a check after each one. The first failure is kept, and step()
// returns it instead of running the statement with a parameter missing. Parameter indexes start at
// 1, unlike column indexes, which start at 0.
Statement& Statement::note_bind(int index, int rc) {
  if (rc != SQLITE_OK && !bind_error_) {
    auto e = connection_->last_error(rc);
    e.message = fmt::format("binding parameter {}: {}", index, e.message);
    bind_error_ = std::move(e);
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  return note_bind(index, sqlite3_bind_int64(stmt_, index, value));
}

Statement& Statement::bind(int index, double value) { return note_bind(index, sqlite3_bind_double(stmt_, index, value)); }

Statement& Statement::bind(int index, std::string_view value) {
  // SQLite copies the bytes, so the caller's text may go away before the statement runs.
  return note_bind(index, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, Null) { return note_bind(index, sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  // A statement is busy between its first row and its end, so a query that yields 500 rows counts
  // once.
  if (sqlite3_stmt_busy(stmt_) == 0) counting::add(counting::Counter::Statements);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement must be reset before it can run again; the error stays on the connection.
  auto error = connection_->last_error(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

// Steps to the end and ignores any rows. The result is the connection's count from its latest
// INSERT, UPDATE or DELETE, so after a statement such as BEGIN it is left over from an earlier
// one.
Result<std::int64_t> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(connection_->handle()));
}

// Turns an empty result into RowNotFound and does not look at further rows. The statement stays on
// this row, so the Statement must be kept for as long as the Row is read.
Result<Row> Statement::first_row() {
  auto more = step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(row_not_found());
  return row();
}

// --- Connection ----------------------------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::open(const ConnectionOptions& options) {
  // NOMUTEX turns off SQLite's own locking of the connection, so only one thread at a time may use
  // it.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(options.file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. Its message must be copied before the handle is
    // closed, and closing it is up to this code.
    Error e{Error::Kind::Database, db != nullptr ? sqlite3_extended_errcode(db) : rc,
            db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  std::unique_ptr<Connection> connection(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  // Set before the first statement, so that the switch to WAL below can already wait for another
  // connection's lock.
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  // SQLite keeps this setting per connection, not in the file, so it is stated on every open, for
  // off as well as on.
  if (auto r = connection->execute_script(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (options.wal) {
    if (auto r = connection->use_wal(); !r) return std::unexpected(std::move(r.error()));
  }
  return connection;
}

Connection::Connection(sqlite3* db) : db_(db) {
  static std::atomic<std::uint64_t> next_serial{1};
  // Tells connections apart even when a new one gets the address of one already closed. Numbers
  // start at 1, which leaves 0 free to mean no connection. Relaxed order is enough, since only
  // uniqueness matters.
  serial_ = next_serial.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
  for (auto& [text, entry] : cache_) sqlite3_finalize(entry.stmt);
  // Every statement is finalized, so closing cannot be refused.
  sqlite3_close(db_);
}

Error Connection::last_error(int rc) const {
  // The low byte of an extended code is its primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) gives 19
  // (SQLITE_CONSTRAINT). Comparing low bytes therefore works whichever form `rc` has.
  const int code = sqlite3_extended_errcode(db_);
  // Calls that fail without touching the connection (misuse, a bad bind index) leave an older
  // code there; the return code is the truth then.
  if ((code & 0xff) != (rc & 0xff)) return Error{Error::Kind::Database, rc, sqlite3_errstr(rc)};
  return Error{Error::Kind::Database, code, sqlite3_errmsg(db_)};
}

Result<void> Connection::use_wal() {
  auto stmt = prepare("PRAGMA journal_mode = WAL");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->first_row();
  if (!row) return std::unexpected(std::move(row.error()));
  auto mode = row->text(0);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode != "wal") {
    return std::unexpected(
        Error{Error::Kind::Database, SQLITE_ERROR, fmt::format("the journal mode stayed `{}` instead of `wal`", *mode)});
  }
  return {};
}

// Asks SQLite rather than keeping a flag, so a transaction that SQLite ended by itself after an
// error is seen as ended.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// The key is the exact text, so two spellings of one query take two entries. Varying values should
// be bound, not written into the text.
Result<Statement> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(this, it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  // Text holding only blanks or a comment compiles without an error but yields no statement.
  if (stmt == nullptr) return std::unexpected(Error{Error::Kind::Database, SQLITE_MISUSE, "empty statement"});
  // SQLite compiles just the first statement and points `tail` at the rest. `SELECT 1; ` passes,
  // while `SELECT 1; SELECT 2` is refused rather than having its second half silently ignored.
  if (tail != nullptr && tail != sql.data() + sql.size() &&
      std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)).find_first_not_of(" \t\r\n;") !=
          std::string_view::npos) {
    sqlite3_finalize(stmt);
    return std::unexpected(Error{Error::Kind::Database, SQLITE_MISUSE, "more than one statement in one prepare"});
  }
  // A text already cached but in use (a statement nested in another of the same text) gets a
  // private statement for this use.
  // Elements of an unordered map keep their address when it grows, so the flag stays valid.
  if (it == cache_.end() && cache_.size() < kStatementCacheSize) {
    // Nothing is evicted: the first 100 distinct texts stay until the connection closes, and later
    // ones are compiled at each use.
    auto& entry = cache_.emplace(std::string(sql), CachedStatement{stmt, true}).first->second;
    return Statement(this, stmt, &entry.in_use);
  }
  // The null flag tells the destructor to finalize this statement.
  return Statement(this, stmt, nullptr);
}

Result<std::int64_t> Connection::run(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

// Runs several statements in one go, outside the cache, and drops any rows. It stops at the first
// failure, and what ran before stays in effect unless a transaction around it is rolled back. The
// copy supplies the closing zero byte that sqlite3_exec needs.
Result<void> Connection::execute_script(std::string_view sql) {
  std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

// --- Transaction ---------------------------------------------------------------------------------

Result<Transaction> Transaction::begin_immediate(Connection& connection) {
  // Takes the write lock at once, so a competing writer is met here and not halfway through the
  // work.
  if (auto r = connection.run("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(connection);
}

Result<Transaction> Transaction::begin_deferred(Connection& connection) {
  // Takes no lock yet; the view of the database is fixed by the first read that follows.
  if (auto r = connection.run("BEGIN"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(connection);
}

Result<void> Transaction::commit() {
  if (auto r = connection_->run("COMMIT"); !r) return std::unexpected(std::move(r.error()));
  counting::add(counting::Counter::Commits);
  // Reached only on success. After a failed COMMIT the pointer remains, so the destructor still
  // rolls back what is open.
  connection_ = nullptr;
  return {};
}

Transaction::~Transaction() {
  // A failed rollback leaves the connection inside the transaction; the pool closes such a
  // connection instead of reusing it.
  if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->execute_script("ROLLBACK");
}

}  // namespace zelvo::session::sql
