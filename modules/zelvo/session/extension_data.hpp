#pragma once

// A session's extension state as stored: the JSON form of `ExtensionData` (one compact object)
// in the column sessions.extension_data, how a typed state record becomes an entry, and the one
// way to change entries of a stored session: read, change and write back inside a single
// immediate transaction, so that writers of different entries of one session never lose each
// other's entries.

#include <concepts>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/store_error.hpp"

namespace zelvo::session {

// Exactly one JSON object; its members are the entries.
zelvo_common::ReadResult<ExtensionData> read_extension_data(const zelvo_common::JsonNode& node);
// The same from text (surrounding white space allowed, nothing else).
std::expected<ExtensionData, std::string> extension_data_from_json_text(std::string_view text);
// Compact; an empty map is "{}".
std::string extension_data_to_json_text(const ExtensionData& data);

// A typed state kept in `ExtensionData`: a fixed name and version, and a JSON writer.
template <class R>
concept ExtensionState = requires(zelvo_common::JsonWriter& w, const R& record) {
  { R::kStateName } -> std::convertible_to<std::string_view>;
  { R::kStateVersion } -> std::convertible_to<std::string_view>;
  write_json(w, record);
};

// "Failed to serialize <state name> state: <writer's message>".
std::string serialize_state_error(std::string_view state_name, std::string_view message);

// The JSON value of a state record, or its serialisation error.
template <ExtensionState R>
std::expected<nlohmann::ordered_json, std::string> serialize_state(const R& record) {
  try {
    return zelvo_common::to_json_value(record);
  } catch (const std::exception& e) {
    return std::unexpected(serialize_state_error(R::kStateName, e.what()));
  }
}

// Stores the record under its name and version; the data is unchanged on failure.
template <ExtensionState R>
std::expected<void, std::string> set_state(ExtensionData& data, const R& record) {
  auto value = serialize_state(record);
  if (!value) return std::unexpected(std::move(value.error()));
  data.set(R::kStateName, R::kStateVersion, std::move(*value));
  return {};
}

// A change of a session's extension data; its error ends the transaction without a write.
using ExtensionDataChange = std::function<StoreResult<void>(ExtensionData&)>;

namespace blocking {

// Reads the column under the write lock (NULL as the empty map), applies `change` and writes the
// map back with updated_at, then commits; every entry the change leaves equal keeps its stored
// text. No row: "Session not found: <id>". A column that is not one JSON object fails with the
// JSON reader's error and is left as it was.
StoreResult<void> update_extension_data(sql::ConnectionPool& pool, std::string_view session_id,
                                        const ExtensionDataChange& change);

StoreResult<void> set_extension_value(sql::ConnectionPool& pool, std::string_view session_id, std::string_view name,
                                      std::string_view version, nlohmann::ordered_json value);
// The same two inside the caller's immediate transaction.
StoreResult<void> update_extension_data(const sql::Transaction& tx, std::string_view session_id,
                                        const ExtensionDataChange& change);
StoreResult<void> set_extension_value(const sql::Transaction& tx, std::string_view session_id, std::string_view name,
                                      std::string_view version, nlohmann::ordered_json value);

}  // namespace blocking

// Borrows `change` until the returned awaitable completes.
boost::asio::awaitable<StoreResult<void>> store_update_extension_data(SessionStore& store, std::string session_id,
                                                                      const ExtensionDataChange& change);

// Sets the entry "<name>.<version>" of one stored session; the other entries stay as stored.
boost::asio::awaitable<StoreResult<void>> store_set_extension_value(SessionStore& store, std::string session_id,
                                                                    std::string name, std::string version,
                                                                    nlohmann::ordered_json value);

// The record under its name and version. A record that cannot be serialised stores nothing and
// fails with its serialisation error (kind Json).
template <ExtensionState R>
boost::asio::awaitable<StoreResult<void>> store_set_extension_state(SessionStore& store, std::string session_id,
                                                                    R record) {
  auto value = serialize_state(record);
  if (!value) co_return std::unexpected(StoreError::json(std::move(value.error())));
  co_return co_await store_set_extension_value(store, std::move(session_id), std::string(R::kStateName),
                                               std::string(R::kStateVersion), std::move(*value));
}

}  // namespace zelvo::session
