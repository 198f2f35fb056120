#include "zelvo/session/extension_data.hpp"

#include <utility>

#include "zelvo/session/database_threads.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

zelvo_common::ReadResult<ExtensionData> read_extension_data(const zelvo_common::JsonNode& node) {
  if (!node.is_object()) return std::unexpected(zelvo_common::invalid_type(node, "struct ExtensionData"));
  ExtensionData out;
  for (const auto& member : node.as_object()) out.insert_or_assign(member.key, member.value.to_json());
  return out;
}

std::expected<ExtensionData, std::string> extension_data_from_json_text(std::string_view text) {
  return zelvo_common::read_from_text(text, read_extension_data);
}

std::string extension_data_to_json_text(const ExtensionData& data) {
  std::string out;
  zelvo_common::TextJsonWriter w(out, false);
  w.begin_object();
  for (const auto& [key, value] : data) w.member(key, value);
  w.end_object();
  return out;
}

std::string serialize_state_error(std::string_view state_name, std::string_view message) {
  std::string out = "Failed to serialize ";
  return out.append(state_name).append(" state: ").append(message);
}

namespace blocking {

StoreResult<void> update_extension_data(const sql::Transaction& tx, std::string_view session_id,
                                        const ExtensionDataChange& change) {
  ExtensionData data;
  {
    auto select = tx.prepare("SELECT extension_data FROM sessions WHERE id = ?");
    if (!select) return std::unexpected(StoreError::from(std::move(select.error())));
    select->bind(1, session_id);
    auto found = select->step();
    if (!found) return std::unexpected(StoreError::from(std::move(found.error())));
    if (!*found) return std::unexpected(StoreError::session_not_found(session_id));
    auto text = select->row().optional_text(0);
    if (!text) return std::unexpected(StoreError::from(std::move(text.error())));
    if (*text) {
      auto parsed = extension_data_from_json_text(**text);
      if (!parsed) return std::unexpected(StoreError::json(std::move(parsed.error())));
      data = std::move(*parsed);
    }
  }
  if (auto changed = change(data); !changed) return changed;
  {
    const std::string text = extension_data_to_json_text(data);
    auto update = tx.prepare("UPDATE sessions SET extension_data = ?, updated_at = datetime('now') WHERE id = ?");
    if (!update) return std::unexpected(StoreError::from(std::move(update.error())));
    update->bind(1, text).bind(2, session_id);
    if (auto r = update->run(); !r) return std::unexpected(StoreError::from(std::move(r.error())));
  }
  return {};
}

StoreResult<void> update_extension_data(sql::ConnectionPool& pool, std::string_view session_id,
                                        const ExtensionDataChange& change) {
  // The write lock is taken before the read: a concurrent writer of another entry either
  // committed before this read or waits until this commit.
  return in_immediate_transaction(pool,
                                  [&](const sql::Transaction& tx) { return update_extension_data(tx, session_id, change); });
}

StoreResult<void> set_extension_value(const sql::Transaction& tx, std::string_view session_id, std::string_view name,
                                      std::string_view version, nlohmann::ordered_json value) {
  return update_extension_data(tx, session_id, [&](ExtensionData& data) -> StoreResult<void> {
    data.set(name, version, std::move(value));
    return {};
  });
}

StoreResult<void> set_extension_value(sql::ConnectionPool& pool, std::string_view session_id, std::string_view name,
                                      std::string_view version, nlohmann::ordered_json value) {
  return in_immediate_transaction(pool, [&](const sql::Transaction& tx) {
    return set_extension_value(tx, session_id, name, version, std::move(value));
  });
}

}  // namespace blocking

boost::asio::awaitable<StoreResult<void>> store_update_extension_data(SessionStore& store, std::string session_id,
                                                                      const ExtensionDataChange& change) {
  auto pool = co_await session_store(store);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  co_return co_await on_database_threads([&] { return blocking::update_extension_data(**pool, session_id, change); });
}

boost::asio::awaitable<StoreResult<void>> store_set_extension_value(SessionStore& store, std::string session_id,
                                                                    std::string name, std::string version,
                                                                    nlohmann::ordered_json value) {
  auto pool = co_await session_store(store);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  co_return co_await on_database_threads(
      [&] { return blocking::set_extension_value(**pool, session_id, name, version, std::move(value)); });
}

}  // namespace zelvo::session
