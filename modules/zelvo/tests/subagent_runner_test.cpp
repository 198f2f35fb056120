/*
 * Pins down when a tool response in a message names a sub-agent session to follow. The helpers
 * build a message and a session, and the tests compare the ids returned for that pair with an
 * exact, ordered list. Both inputs matter: the message supplies the ids, while the session's type
 * can suppress them all. The free function is tested in detail, then the runner's method is held
 * to the same rule.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelvo/agents/subagent_runner.hpp"

using namespace zelvo::agents;
namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;
using Ids = std::vector<std::string>;

namespace {

// Leaving is_error unset gives a successful result, and a null meta leaves the result without
// _meta, so each case can vary one condition at a time.
pt::MessageContent response(std::optional<Json> meta, std::optional<bool> is_error = std::nullopt,
                            std::string id = "call") {
  pt::mcp::CallToolResult result;
  result.content = {pt::mcp::TextContent{"started", std::nullopt, std::nullopt}};
  result.is_error = is_error;
  result.meta = std::move(meta);
  return pt::ToolResponse{std::move(id), result, std::nullopt};
}

// The smallest metadata that counts: a boolean true flag plus a string id.
Json marker(std::string id) { return Json{{"foreground_subagent", true}, {"subagent_session_id", std::move(id)}}; }

pt::Message message_of(std::vector<pt::MessageContent> content) {
  auto m = pt::new_user_message();
  m.content = std::move(content);
  return m;
}

zelvo::session::Session session_of(zelvo::session::SessionType type) {
  zelvo::session::Session s;
  s.id = "parent";
  s.session_type = type;
  return s;
}

}  // namespace

TEST(ForegroundSubagentIds, MarkedSuccessfulResponsesInOrderWithRepeats) {
  const auto user = session_of(zelvo::session::SessionType::User);
  // The text item shows that other content is skipped without ending the scan. Repeating s1 shows
  // that ids are neither merged nor sorted: s1, s2, s1 comes back as is.
  const auto m = message_of({response(marker("s1")), pt::text_item("between"), response(marker("s2")),
                             response(marker("s1"))});
  EXPECT_EQ(foreground_subagent_ids(user, m), (Ids{"s1", "s2", "s1"}));

  // Every kind of session follows sub-agents except a sub-agent's own.
  for (auto type : {zelvo::session::SessionType::Acp, zelvo::session::SessionType::Scheduled,
                    zelvo::session::SessionType::Terminal}) {
    EXPECT_EQ(foreground_subagent_ids(session_of(type), m), (Ids{"s1", "s2", "s1"}));
  }
  EXPECT_EQ(foreground_subagent_ids(session_of(zelvo::session::SessionType::SubAgent), m), Ids{});
}

TEST(ForegroundSubagentIds, OnlyExactMarkersOnSuccessfulResultsCount) {
  const auto user = session_of(zelvo::session::SessionType::User);
  // Carries well-formed markers in both the error data and the response's own metadata, so an
  // empty answer proves that neither place is consulted.
  pt::ToolResponse failed{"f", pt::ToolResult<pt::mcp::CallToolResult>(
                                   std::unexpect, pt::mcp::ErrorData{-32603, "boom", marker("err")}),
                          marker("in metadata")};
  struct Case {
    const char* what;
    pt::MessageContent item;
  };
  const Case ignored[] = {
      {"flagged as error", response(marker("x"), true)},
      {"error result", failed},
      {"no _meta", response(std::nullopt)},
      {"_meta not an object", response(Json::array({"foreground_subagent", true}))},
      {"flag false", response(Json{{"foreground_subagent", false}, {"subagent_session_id", "x"}})},
      {"flag missing", response(Json{{"subagent_session_id", "x"}})},
      {"flag a string", response(Json{{"foreground_subagent", "true"}, {"subagent_session_id", "x"}})},
      {"flag a number", response(Json{{"foreground_subagent", 1}, {"subagent_session_id", "x"}})},
      {"id missing", response(Json{{"foreground_subagent", true}})},
      {"id a number", response(Json{{"foreground_subagent", true}, {"subagent_session_id", 7}})},
      {"id null", response(Json{{"foreground_subagent", true}, {"subagent_session_id", nullptr}})},
      {"a tool request", pt::ToolRequest{"r", pt::mcp::CallToolRequestParams{}, std::nullopt, marker("x")}},
  };
  // Each item sits alone in its message, so an unexpected id can be traced to one case by its
  // label.
  for (const auto& c : ignored) {
    EXPECT_EQ(foreground_subagent_ids(user, message_of({c.item})), Ids{}) << c.what;
  }
  // An explicit false for is_error counts as success, just like an unset one.
  EXPECT_EQ(foreground_subagent_ids(user, message_of({response(marker("kept"), false)})), Ids{"kept"});
  EXPECT_EQ(foreground_subagent_ids(user, message_of({pt::text_item("hello")})), Ids{});
}

TEST(SubagentRunner, AnswersWithTheRuleByDefault) {
  // A default-constructed runner needs no setup to answer, and a sub-agent session still gets
  // nothing for the message that yields s9 to a user session.
  const SubagentRunner runner;
  const auto m = message_of({response(marker("s9"))});
  EXPECT_EQ(runner.foreground_subagent_ids(session_of(zelvo::session::SessionType::User), m), Ids{"s9"});
  EXPECT_EQ(runner.foreground_subagent_ids(session_of(zelvo::session::SessionType::SubAgent), m), Ids{});
}
