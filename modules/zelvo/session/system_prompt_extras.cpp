/*
 * Sets one key in a session's stored JSON map by reading the whole text, editing the pairs in
 * memory and writing the whole text back. The read and the update share one transaction, so
 * another writer cannot change the map between them.
 */
#include "zelvo/session/system_prompt_extras.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/sql/sqlite.hpp"
#include "zelvo/session/store_access.hpp"

namespace zelvo::session {

boost::asio::awaitable<StoreResult<void>> store_set_system_prompt_extra(SessionStore& store, std::string session_id,
                                                                       std::string key, std::string value) {
  auto work = [&](const sql::Transaction& tx) -> StoreResult<void> {
    auto text = session_row_text(tx, "system_prompt_extras_json", session_id);
    if (!text) return std::unexpected(std::move(text.error()));
    // Pairs in a vector keep the stored order: with a=1, b=2, setting a to 3 gives a=3, b=2.
    std::vector<std::pair<std::string, std::string>> extras;
    if (*text) {
      auto read = zelvo_common::read_from_text(**text, zelvo_common::read_ordered_string_map);
      // A stored text that does not read ends the work before the update, so the column keeps what
      // it had.
      if (!read) return std::unexpected(StoreError::json(std::move(read.error())));
      extras = std::move(*read);
    }
    auto existing = std::find_if(extras.begin(), extras.end(), [&](const auto& entry) { return entry.first == key; });
    if (existing != extras.end())
      existing->second = value;
    else
      extras.emplace_back(key, value);
    std::string json;
    zelvo_common::TextJsonWriter w(json, false);
    w.begin_object();
    for (const auto& [k, v] : extras) w.member(k, v);
    w.end_object();
    auto update =
        tx.prepare("UPDATE sessions SET system_prompt_extras_json = ?, updated_at = datetime('now') WHERE id = ?");
    if (!update) return std::unexpected(StoreError::from(std::move(update.error())));
    update->bind(1, json).bind(2, session_id);
    if (auto run = update->run(); !run) return std::unexpected(StoreError::from(std::move(run.error())));
    return {};
  };
  // The references in the work point into this coroutine's frame, which outlives the awaited
  // transaction.
  auto stored = co_await store_in_transaction(store, work);
  co_return stored;
}

}  // namespace zelvo::session
