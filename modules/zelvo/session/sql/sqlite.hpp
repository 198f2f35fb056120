#pragma once

// A thin layer over SQLite: connections opened with the store's settings, prepared statements
// whose values are always bound (never spliced into the SQL text), typed column access by index
// or by name, and immediate transactions that roll back unless committed. Everything here
// blocks; callers run it on the database threads, never on an io_context thread.
//
// A connection is used by one thread at a time (SQLite's multi-thread mode); the pool hands
// each connection to one user at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <unordered_map>

#include "zelvo-common/date_time.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zelvo::session::sql {

struct Error {
  enum class Kind : std::uint8_t {
    Database,      // SQLite reported a failure; `code` is its extended result code
    Column,        // a column is missing, NULL where a value is needed, or holds another type
    RowNotFound,   // a statement that must return a row returned none
    PoolTimedOut,  // no connection could be had within the pool's acquire time-out
    PoolClosed,    // the pool has been closed
  };
  Kind kind = Kind::Database;
  int code = 0;
  std::string message;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

Error row_not_found();

struct ConnectionOptions {
  std::filesystem::path file;
  bool create_if_missing = true;
  // Switch the file to write-ahead logging when the connection opens.
  bool wal = true;
  bool foreign_keys = true;
  // How long a statement waits for a lock another connection holds before it fails.
  std::chrono::milliseconds busy_timeout{30'000};
};

// The NULL value, for binding.
struct Null {};

// A column of the current row: by position (from 0) or by name.
class ColumnRef {
 public:
  ColumnRef(int index) : index_(index) {}  // NOLINT: implicit by design
  ColumnRef(std::string_view name) : index_(-1), name_(name) {}  // NOLINT
  ColumnRef(const char* name) : index_(-1), name_(name) {}  // NOLINT

 private:
  friend class Row;
  int index_;
  std::string_view name_;
};

// The current row of a statement that has just stepped onto one; valid until the next step.
// Strict access: a missing column, NULL where a value is required, a value of another storage
// class or out of the target's range is a Column error naming the column.
class Row {
 public:
  int column_count() const;
  std::optional<int> index_of(std::string_view name) const;
  bool has_column(std::string_view name) const { return index_of(name).has_value(); }

  Result<std::int64_t> int64(ColumnRef c) const;
  Result<std::optional<std::int64_t>> optional_int64(ColumnRef c) const;
  Result<std::int32_t> int32(ColumnRef c) const;
  Result<std::optional<std::int32_t>> optional_int32(ColumnRef c) const;
  // REAL, or INTEGER converted.
  Result<double> real(ColumnRef c) const;
  Result<std::optional<double>> optional_real(ColumnRef c) const;
  // INTEGER: zero is false, anything else true.
  Result<bool> boolean(ColumnRef c) const;
  Result<std::string> text(ColumnRef c) const;
  Result<std::optional<std::string>> optional_text(ColumnRef c) const;
  // The same as views of SQLite's own copy, valid until the statement steps again.
  Result<std::string_view> text_view(ColumnRef c) const;
  Result<std::optional<std::string_view>> optional_text_view(ColumnRef c) const;
  // TEXT in SQLite's own form or RFC 3339, or INTEGER Unix seconds; UTC.
  Result<zelvo_common::UtcDateTime> date_time(ColumnRef c) const;
  Result<std::optional<zelvo_common::UtcDateTime>> optional_date_time(ColumnRef c) const;

 private:
  friend class Statement;
  // `names` are the statement's column names by position, read once per statement.
  Row(sqlite3_stmt* stmt, const std::vector<std::string_view>* names) : stmt_(stmt), names_(names) {}
  Result<int> resolve(const ColumnRef& c) const;
  std::string column_label(int index) const;
  Error column_error(int index, std::string_view what) const;
  bool is_null(int index) const;
  template <class T, class F>
  Result<std::optional<T>> optional_of(ColumnRef c, F&& read) const;

  sqlite3_stmt* stmt_;
  const std::vector<std::string_view>* names_;
};

class Connection;

// A prepared statement in use. Parameters are numbered from 1 in the order of their "?" in the
// text. A failed bind is kept and reported by the next step. Destroying the statement resets
// it and clears its bindings; a cached one goes back to its connection's cache.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::int32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, Null);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, Null{});
  }

  // True when a row is ready (read it with `row`), false when the statement has finished.
  Result<bool> step();
  Row row() const;
  // Steps to the end, ignoring any rows; the number of rows the statement changed.
  Result<std::int64_t> run();
  // Steps onto the first row; RowNotFound when there is none.
  Result<Row> first_row();

 private:
  friend class Connection;
  // `in_use` is the cache entry's flag, or null for a statement compiled for this use only.
  Statement(Connection* connection, sqlite3_stmt* stmt, bool* in_use);
  Statement& note_bind(int index, int rc);

  Connection* connection_;
  sqlite3_stmt* stmt_;
  bool* in_use_;
  std::optional<Error> bind_error_;
  // The column names, which SQLite keeps until the statement is finalised; read on the first row
  // so that a row read by column names does not scan the names for every value.
  mutable std::optional<std::vector<std::string_view>> names_;
};

// One open database connection. Not movable: statements point back to it.
class Connection {
 public:
  // Opens the file with the options' settings. Applying a setting that reads the file (the
  // journal mode) fails here for a file that is not a database.
  static Result<std::unique_ptr<Connection>> open(const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement. Statements are cached by their text, so a statement prepared again on the
  // same connection is not compiled again.
  Result<Statement> prepare(std::string_view sql);
  // Prepares and runs one statement without parameters; the number of rows it changed.
  Result<std::int64_t> run(std::string_view sql);
  // A fixed text of one or more statements without parameters (schema texts, pragmas).
  Result<void> execute_script(std::string_view sql);
  // Switches the file to write-ahead logging (reading the file: fails for one that is not a
  // database).
  Result<void> use_wal();
  // The error SQLite reports for the last failed call on this connection.
  Error last_error(int rc) const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }
  // Tells connections apart over the process's life: no two connections ever share a serial,
  // unlike their addresses.
  std::uint64_t serial() const { return serial_; }

 private:
  explicit Connection(sqlite3* db);

  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db_;
  std::uint64_t serial_;
  std::unordered_map<std::string, CachedStatement> cache_;
};

// A transaction, rolled back when destroyed without a commit. An immediate one holds the
// database's write lock from its first statement; a deferred one only reads until it writes, and
// its reads share one snapshot from the first of them.
class Transaction {
 public:
  static Result<Transaction> begin_immediate(Connection& connection);
  static Result<Transaction> begin_deferred(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Connection& connection() const { return *connection_; }
  Result<Statement> prepare(std::string_view sql) const { return connection_->prepare(sql); }
  Result<std::int64_t> run(std::string_view sql) const { return connection_->run(sql); }
  Result<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace zelvo::session::sql
