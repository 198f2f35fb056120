#pragma once

// The failures of the session store. Database failures carry SQLite's own text unchanged;
// callers add context if they want it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zelvo/session/sql/sqlite.hpp"

namespace zelvo::session {

inline constexpr std::string_view kSessionNotFound = "Session not found";

struct StoreError {
  enum class Kind : std::uint8_t {
    Database,  // from the SQL layer: SQLite, a column that cannot be read, the pool
    Io,        // the file system, before the database is reached
    NotFound,  // the session does not exist
    Schema,    // the file's schema cannot be brought to this program's version
    Json,      // a stored JSON text that must be read (message content) does not read
  };
  Kind kind = Kind::Database;
  std::string message;
  // The underlying failure (such as the operating system's error), when there is one.
  std::optional<std::string> cause;
  // For Database: the SQL layer's error, unchanged.
  std::optional<sql::Error> database;

  static StoreError from(sql::Error e) {
    StoreError out{Kind::Database, e.message, std::nullopt, std::nullopt};
    out.database = std::move(e);
    return out;
  }
  static StoreError not_found() { return StoreError{Kind::NotFound, std::string(kSessionNotFound), {}, {}}; }

  // The message, then ": " and the cause when there is one.
  std::string display() const { return cause ? message + ": " + *cause : message; }
  bool operator==(const StoreError&) const = default;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace zelvo::session
