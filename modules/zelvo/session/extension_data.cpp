#include "zelvo/session/extension_data.hpp"

#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "zelvo/session/store_access.hpp"
#include "zelvo/session/sql/connection_pool.hpp"

namespace zelvo::session {

namespace {

// Each entry's value as it stands in the stored text (a name given twice keeps its last value).
using StoredTexts = std::map<std::string, std::string_view, std::less<>>;

// The stored data and the text of each entry's value within `text`.
std::expected<std::pair<ExtensionData, StoredTexts>, std::string> read_stored(std::string_view text) {
  StoredTexts texts;
  auto data = zelvo_common::read_from_text(text, [&](const zelvo_common::JsonNode& node) {
    auto read = read_extension_data(node);
    if (!read) return read;
    for (const auto& member : node.as_object()) {
      // The value starts after the name's closing quote, white space and the colon.
      auto value = text.substr(member.key_end, member.value.end_offset() - member.key_end);
      value.remove_prefix(value.find_first_not_of(" \t\r\n:"));
      texts.insert_or_assign(std::string(member.key), value);
    }
    return read;
  });
  if (!data) return std::unexpected(std::move(data.error()));
  return std::pair{std::move(*data), std::move(texts)};
}

// Compact; an entry for which `kept` gives a text is written as that text.
template <class Kept>
std::string write_entries(const ExtensionData& data, Kept&& kept) {
  std::string out = "{";
  for (const auto& [key, value] : data) {
    if (out.size() > 1) out += ',';
    zelvo_common::append_json_string(out, key);
    out += ':';
    if (std::optional<std::string_view> text = kept(key, value)) {
      out += *text;
    } else {
      zelvo_common::TextJsonWriter(out, false).value(value);
    }
  }
  out += '}';
  return out;
}

}  // namespace

zelvo_common::ReadResult<ExtensionData> read_extension_data(const zelvo_common::JsonNode& node) {
  if (!node.is_object()) return std::unexpected(zelvo_common::invalid_type(node, "struct ExtensionData"));
  ExtensionData out;
  for (const auto& member : node.as_object()) out.insert_or_assign(std::string(member.key), member.value.to_json());
  return out;
}

std::expected<ExtensionData, std::string> extension_data_from_json_text(std::string_view text) {
  return zelvo_common::read_from_text(text, read_extension_data);
}

std::string extension_data_to_json_text(const ExtensionData& data) {
  return write_entries(data, [](const std::string&, const nlohmann::ordered_json&) {
    return std::optional<std::string_view>();
  });
}

std::string serialize_state_error(std::string_view state_name, std::string_view message) {
  std::string out = "Failed to serialize ";
  return out.append(state_name).append(" state: ").append(message);
}

namespace blocking {

StoreResult<void> update_extension_data(const sql::Transaction& tx, std::string_view session_id,
                                        const ExtensionDataChange& change) {
  // Entries the change leaves alone are written back as the stored text had them: read into
  // JSON values, an integer beyond 64 bits or 1E2 would come back as a different number.
  std::string stored;
  ExtensionData before;
  StoredTexts texts;
  {
    auto text = session_row_text(tx, "extension_data", session_id);
    if (!text) return std::unexpected(std::move(text.error()));
    if (*text) {
      stored = std::move(**text);
      auto parsed = read_stored(stored);
      if (!parsed) return std::unexpected(StoreError::json(std::move(parsed.error())));
      std::tie(before, texts) = std::move(*parsed);
    }
  }
  ExtensionData data = before;
  if (auto changed = change(data); !changed) return changed;
  {
    const std::string text =
        write_entries(data, [&](const std::string& key, const nlohmann::ordered_json& value) {
          const auto was = before.find(key);
          const auto kept = texts.find(key);
          return was != before.end() && was->second == value && kept != texts.end()
                     ? std::optional<std::string_view>(kept->second)
                     : std::nullopt;
        });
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
  co_return co_await write_store(
      store, [&](sql::ConnectionPool& writer) { return blocking::update_extension_data(writer, session_id, change); });
}

boost::asio::awaitable<StoreResult<void>> store_set_extension_value(SessionStore& store, std::string session_id,
                                                                    std::string name, std::string version,
                                                                    nlohmann::ordered_json value) {
  co_return co_await write_store(store, [&](sql::ConnectionPool& writer) {
    return blocking::set_extension_value(writer, session_id, name, version, std::move(value));
  });
}

}  // namespace zelvo::session
