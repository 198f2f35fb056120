/*
 * Fills the sessions, messages and session_tags tables through prepared statements on the database
 * itself, then reads them back through the store's listing functions, so a test decides what each
 * row holds. The add methods come first, then list, summaries or ids. A failed ASSERT_TRUE in an
 * add method only leaves that method, and the test body runs on unless it checks for the failure.
 */
#pragma once

// A store with sessions and messages written row by row (with chosen times, types and metadata)
// for the listing, page and snippet tests.

#include <string>
#include <string_view>
#include <vector>

#include "testing/core/store_test_support.hpp"
#include "zelvo/session/session_listing.hpp"

namespace zelvo::session::test_support {

// The two differ in userVisible alone; both stay visible to the agent.
inline constexpr std::string_view kVisible = R"({"userVisible":true,"agentVisible":true})";
inline constexpr std::string_view kHidden = R"({"userVisible":false,"agentVisible":true})";

// Gives an array with one text block: hi becomes [{"text":"hi","type":"text"}], with the keys
// sorted because nlohmann::json orders them.
inline std::string text_content(std::string_view text) {
  return nlohmann::json::array({{{"type", "text"}, {"text", text}}}).dump();
}

struct ListingStore : OpenedStore {
  void add_session(std::string_view id, std::string_view updated_at = "2024-01-01 00:00:00",
                   std::string_view type = "user", std::string_view working_dir = "/w") {
    auto stmt = db->prepare(
        "INSERT INTO sessions (id, working_dir, session_type, created_at, updated_at) VALUES (?, ?, ?, ?, ?)");
    ASSERT_TRUE(stmt);
    // created_at gets the same value as updated_at, so the two do not differ in a row added here.
    stmt->bind(1, id).bind(2, working_dir).bind(3, type).bind(4, updated_at).bind(5, updated_at);
    auto r = stmt->run();
    ASSERT_TRUE(r) << r.error().message;
  }

  // `metadata` nullopt stores NULL.
  void add_message(std::string_view session, std::int64_t created, const std::string& content_json,
                   std::optional<std::string_view> metadata = kVisible, std::string_view role = "user") {
    auto stmt = db->prepare(
        "INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    ASSERT_TRUE(stmt);
    // Ids run m1, m2, m3 across all sessions of this store. The counter moves before the insert
    // runs, so a failed insert uses up its number.
    stmt->bind(1, "m" + std::to_string(++messages_added))
        .bind(2, session)
        .bind(3, role)
        .bind(4, content_json)
        .bind(5, created)
        .bind(6, metadata);
    auto r = stmt->run();
    ASSERT_TRUE(r) << r.error().message;
  }

  void add_text(std::string_view session, std::int64_t created, std::string_view text,
                std::optional<std::string_view> metadata = kVisible) {
    add_message(session, created, text_content(text), metadata);
  }

  void add_tag(std::string_view session, std::string_view key, std::string_view value) {
    auto stmt = db->prepare("INSERT INTO session_tags (session_id, key, value) VALUES (?, ?, ?)");
    ASSERT_TRUE(stmt);
    stmt->bind(1, session).bind(2, key).bind(3, value);
    auto r = stmt->run();
    ASSERT_TRUE(r) << r.error().message;
  }

  StoreResult<std::vector<Session>> list(SessionListQuery query) {
    return run_async(store_list_sessions(store, std::move(query)));
  }

  StoreResult<std::vector<SessionSummary>> summaries(SessionListQuery query) {
    return run_async(store_list_session_summaries(store, std::move(query)));
  }

  // The ids of the listed records, or of the listed summaries.
  std::vector<std::string> ids(SessionListQuery query, ListedColumns columns = ListedColumns::Records) {
    std::vector<std::string> out;
    // Generic because records and summaries are separate types that both have an id. A failed
    // listing is reported as a test failure and adds no ids, so the caller gets an empty vector.
    auto collect = [&out](const auto& listed) {
      EXPECT_TRUE(listed) << (listed ? "" : listed.error().display());
      if (listed) {
        for (const auto& s : *listed) out.push_back(s.id);
      }
    };
    if (columns == ListedColumns::Summaries) {
      collect(summaries(std::move(query)));
    } else {
      collect(list(std::move(query)));
    }
    return out;
  }

  int messages_added = 0;
};

}  // namespace zelvo::session::test_support
