/*
 * Checks which tool requests in a ledger are picked to be run. A request is selected when it is
 * parsed, has no answer, no confirmation asked or decided, is not marked for external dispatch and
 * is not marked as not executable. Hand-built ledgers try these conditions one at a time and in
 * pairs, and the last test builds its ledger from a conversation with collect_tool_request_ledger
 * and passes it to the selection. The selection returns copies in ledger order.
 */
#include <gtest/gtest.h>

#include "testing/core/tool_turn_test_support.hpp"
#include "zelvo/agents/runnable_tool_requests.hpp"

using namespace zelvo::agents;
using namespace zelvo::agents::test_support;
using Json = nlohmann::ordered_json;
using Perm = zelvo_provider_types::Permission;

namespace {

// Replaces the whole meta value, so a case can use a wrongly typed entry or a meta that is not an
// object.
pt::ToolRequest with_raw_meta(pt::ToolRequest r, Json meta) {
  r.meta = std::move(meta);
  return r;
}

std::vector<std::string> ids_of(const std::vector<pt::ToolRequest>& requests) {
  std::vector<std::string> ids;
  for (const auto& r : requests) ids.push_back(r.id);
  return ids;
}

// The value has to be a JSON boolean: "true" as text and the number 1 do not count. The array case
// holds the key's text as an element, which must not be taken for a key.
TEST(IsExternalDispatch, OnlyTheBooleanTrueInAnObjectCounts) {
  const struct {
    const char* name;
    std::optional<Json> meta;
    bool external;
  } cases[] = {
      {"no meta", std::nullopt, false},
      {"true", Json{{"zelvo.external_dispatch", true}}, true},
      {"false", Json{{"zelvo.external_dispatch", false}}, false},
      {"string true", Json{{"zelvo.external_dispatch", "true"}}, false},
      {"number one", Json{{"zelvo.external_dispatch", 1}}, false},
      {"other key", Json{{"zelvo.executable", true}}, false},
      {"meta not an object", Json::array({"zelvo.external_dispatch", true}), false},
  };
  for (const auto& c : cases) {
    auto request = tool_request("r", "dev__x");
    // Assigning the optional as a whole lets the first case clear meta instead of leaving whatever
    // the helper set.
    request.meta = c.meta;
    EXPECT_EQ(is_external_dispatch(request), c.external) << c.name;
  }
}

// One request in an otherwise empty ledger, with what the ledger knows of its id.
TEST(SelectRunnableToolRequests, EachReasonLeavesTheRequestOut) {
  // Names what the ledger holds for the id "r" besides the request; the loop below turns these
  // values into entries in its three containers.
  enum Known { Unknown, Answered, Asked, Decided, AnsweredAndDecided };
  // The two flags have opposite defaults. A missing or mistyped "zelvo.executable" leaves a
  // request runnable and just a boolean false removes it, while a boolean true in
  // "zelvo.external_dispatch" removes it. Setting executable to true does not override external
  // dispatch, nor does it make an unparsed request runnable.
  const struct {
    const char* name;
    pt::ToolRequest request;
    Known known;
    bool selected;
  } cases[] = {
      {"plain", tool_request("r", "dev__x"), Unknown, true},
      {"answered", tool_request("r", "dev__x"), Answered, false},
      {"confirmation asked", tool_request("r", "dev__x"), Asked, false},
      {"confirmation answered", tool_request("r", "dev__x"), Decided, false},
      {"answered and decided", tool_request("r", "dev__x"), AnsweredAndDecided, false},
      {"external dispatch", with_meta(tool_request("r", "dev__x"), "zelvo.external_dispatch", true), Unknown, false},
      {"external false", with_meta(tool_request("r", "dev__x"), "zelvo.external_dispatch", false), Unknown, true},
      {"external and executable",
       with_meta(with_meta(tool_request("r", "dev__x"), "zelvo.external_dispatch", true), "zelvo.executable", true),
       Unknown, false},
      {"executable false", with_meta(tool_request("r", "dev__x"), "zelvo.executable", false), Unknown, false},
      {"executable true", with_meta(tool_request("r", "dev__x"), "zelvo.executable", true), Unknown, true},
      {"executable as text", with_raw_meta(tool_request("r", "dev__x"), Json{{"zelvo.executable", "false"}}), Unknown,
       true},
      {"executable null", with_raw_meta(tool_request("r", "dev__x"), Json{{"zelvo.executable", nullptr}}), Unknown,
       true},
      {"meta a string", with_raw_meta(tool_request("r", "dev__x"), Json("zelvo.executable")), Unknown, true},
      {"unparsed", unparsed_request("r"), Unknown, false},
      {"unparsed but executable", with_meta(unparsed_request("r"), "zelvo.executable", true), Unknown, false},
  };
  for (const auto& c : cases) {
    // A new ledger for each case keeps an id noted by one row from affecting the next.
    ToolRequestLedger ledger;
    ledger.requests.push_back(c.request);
    if (c.known == Answered || c.known == AnsweredAndDecided) ledger.responded.insert("r");
    if (c.known == Asked) ledger.requested.insert("r");
    // The recorded decision is one that allows the call, and the request is still left out. Being
    // decided is what counts here, not which way the decision went.
    if (c.known == Decided || c.known == AnsweredAndDecided) ledger.decisions.emplace("r", Perm::AllowOnce);
    const auto selected = select_runnable_tool_requests(ledger);
    // The size is asserted before the element is read, since selected[0] on an empty vector would
    // be undefined.
    ASSERT_EQ(selected.size(), c.selected ? 1U : 0U) << c.name;
    if (c.selected) {
      EXPECT_EQ(selected[0], c.request) << c.name;
    }
  }
}

TEST(SelectRunnableToolRequests, AnEmptyLedgerSelectsNothing) {
  EXPECT_TRUE(select_runnable_tool_requests(ToolRequestLedger{}).empty());
}

TEST(SelectRunnableToolRequests, KeepsLedgerOrderAndCopiesEveryField) {
  // This request has arguments, metadata and a nested meta object, so the equality check further
  // down would notice a field that was not copied.
  auto full = tool_request("c", "dev__write", Json{{"path", "a.txt"}});
  full.metadata = Json{{"provider", "thought-7"}};
  full.meta = Json{{"ui", {{"x", 1}}}, {"zelvo.executable", true}};

  ToolRequestLedger ledger;
  // The ids are deliberately unsorted. From z, y, c, a, m the unparsed y and the answered m drop
  // out, which leaves z, c, a; sorting would give a, c, z.
  ledger.requests = {tool_request("z", "dev__read"), unparsed_request("y"), full, tool_request("a", "dev__list"),
                     tool_request("m", "dev__grep")};
  ledger.responded.insert("m");
  // Ids the ledger knows of that no request carries change nothing.
  ledger.requested.insert("elsewhere");
  ledger.decisions.emplace("gone", Perm::DenyOnce);

  const auto selected = select_runnable_tool_requests(ledger);
  EXPECT_EQ(ids_of(selected), (std::vector<std::string>{"z", "c", "a"}));
  ASSERT_EQ(selected.size(), 3U);
  EXPECT_EQ(selected[1], full);
  // Selection reads the ledger without removing anything from it, so all five requests are still
  // there.
  EXPECT_EQ(ledger.requests.size(), 5U);
}

// The ledger of a real turn: answered, asked-for, decided, front-end and not-offered requests.
TEST(SelectRunnableToolRequests, FromTheLedgerOfAConversation) {
  // In the first assistant message "done" is answered, "asked" awaits confirmation, "decided" has
  // a decision, "client" is dispatched externally and "broken" is unparsed, so "fresh" alone
  // remains. The second message adds "offered" and "unoffered", and its tool list rules out the
  // latter.
  std::vector<pt::Message> conversation{
      user_text("go"),
      assistant_with({tool_request("done", "dev__read"), tool_request("asked", "dev__write"),
                      tool_request("decided", "dev__rm"), tool_request("fresh", "dev__ls"),
                      with_meta(tool_request("client", "ui__open"), "zelvo.external_dispatch", true),
                      unparsed_request("broken")}),
      tool_answer("done", "ok"),
      confirmation_asked("asked", "dev__write"),
      decision_recorded("decided", Perm::AlwaysAllow),
      // From a model call that offered only dev__ls: its other request was never offered.
      assistant_with({tool_request("offered", "dev__ls"), tool_request("unoffered", "dev__nope")},
                     std::vector<std::string>{"dev__ls"}),
  };
  const auto ledger = collect_tool_request_ledger(conversation);
  EXPECT_TRUE(ledger.answered_ids().contains("done"));
  EXPECT_TRUE(ledger.confirmation_request_ids().contains("asked"));
  // Asserted first because at() throws when the id is absent.
  ASSERT_TRUE(ledger.confirmation_responses().contains("decided"));
  EXPECT_EQ(ledger.confirmation_responses().at("decided"), Perm::AlwaysAllow);

  // "decided" stays out even though the decision was AlwaysAllow. The two selected ids come from
  // different messages and keep conversation order.
  EXPECT_EQ(ids_of(select_runnable_tool_requests(ledger)), (std::vector<std::string>{"fresh", "offered"}));
}

}  // namespace
