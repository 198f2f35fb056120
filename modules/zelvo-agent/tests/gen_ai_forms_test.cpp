/*
 * Checks the tracing form of conversation messages by comparing complete compact JSON texts, so a
 * changed key order fails as surely as a wrong value. The first two tests send a role and content
 * items through form, which builds the message, converts it and prints it. They cover the choice
 * of role, the joining of neighbours, tool errors and action items, while the last test prints
 * whole message lists.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zelvo-agent/gen_ai_forms.hpp"
#include "zelvo-common/record_reader.hpp"

using namespace zelvo_provider_types;
using zelvo_agent::message_to_gen_ai;
using zelvo_agent::messages_to_gen_ai_json;

namespace {

// Starts from a newly made message so that fields other than the content keep their initial
// values, then replaces the content outright. Any role other than User gives an assistant message.
std::string form(Role role, std::vector<MessageContent> content) {
  Message m = role == Role::User ? new_user_message() : new_assistant_message();
  m.content = std::move(content);
  return zelvo_common::to_compact_text(message_to_gen_ai(m));
}

// A successful tool response whose only content is the text "out", so two of them differ in the
// expected texts by their id alone.
ToolResponse response(std::string id) {
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{"out", std::nullopt, std::nullopt});
  return ToolResponse{std::move(id), result, std::nullopt};
}

}  // namespace

TEST(GenAiForms, RolesPartsAndJoinedNeighbours) {
  // No arguments are set, and the expected part still carries "arguments":{} rather than null or a
  // missing key.
  mcp::CallToolRequestParams call;
  call.name = "shell";
  struct Case {
    Role role;
    std::vector<MessageContent> content;
    const char* expected;
  };
  // The role rule shows in the user cases: two tool responses give "tool", a response beside a
  // text keeps "user", and an empty message keeps "user" as well.
  const Case cases[] = {
      {Role::Assistant, {text_item("Hel"), text_item("lo")},
       R"({"role":"assistant","parts":[{"type":"text","content":"Hello"}]})"},
      {Role::Assistant, {ThinkingContent{"a", "sig"}, ThinkingContent{"b", "sig"}, text_item("x"), text_item("y")},
       R"({"role":"assistant","parts":[{"type":"reasoning","content":"ab"},{"type":"text","content":"xy"}]})"},
      // a text after reasoning starts its own part; reasoning after text too
      {Role::Assistant, {text_item("x"), ThinkingContent{"t", ""}, text_item("y")},
       R"({"role":"assistant","parts":[{"type":"text","content":"x"},{"type":"reasoning","content":"t"},{"type":"text","content":"y"}]})"},
      {Role::User, {response("r1"), response("r2")},
       R"({"role":"tool","parts":[{"type":"tool_call_response","id":"r1","response":{"content":[{"type":"text","text":"out"}]}},{"type":"tool_call_response","id":"r2","response":{"content":[{"type":"text","text":"out"}]}}]})"},
      {Role::User, {response("r1"), text_item("and")},
       R"({"role":"user","parts":[{"type":"tool_call_response","id":"r1","response":{"content":[{"type":"text","text":"out"}]}},{"type":"text","content":"and"}]})"},
      {Role::User, {}, R"({"role":"user","parts":[]})"},
      {Role::User, {DocumentContent{"ZGF0YQ==", "application/pdf", std::nullopt}},
       R"({"role":"user","parts":[{"type":"blob","modality":"document","mime_type":"application/pdf","name":null,"content":"ZGF0YQ=="}]})"},
      {Role::Assistant, {ToolRequest{"c1", call, std::nullopt, std::nullopt}},
       R"({"role":"assistant","parts":[{"type":"tool_call","id":"c1","name":"shell","arguments":{}}]})"},
      {Role::Assistant,
       {ToolRequest{"c2", ToolResult<mcp::CallToolRequestParams>(std::unexpect, mcp::ErrorData{-32602, "bad", std::nullopt}),
                    std::nullopt, std::nullopt}},
       R"({"role":"assistant","parts":[{"type":"tool_call_error","id":"c2","error":"-32602: bad"}]})"},
      {Role::Assistant, {RedactedThinkingContent{"xx"}, ErrorContent{MessageErrorKind::ContextLengthExceeded, "too long"}},
       R"({"role":"assistant","parts":[{"type":"redacted_reasoning"},{"type":"error","kind":"contextLengthExceeded","content":"too long"}]})"},
      {Role::Assistant, {SystemNotificationContent{SystemNotificationType::InlineMessage, "note", std::nullopt}},
       R"({"role":"assistant","parts":[{"type":"system_notification","content":"note"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(form(c.role, c.content), c.expected);
}

TEST(GenAiForms, ToolErrorsAndActionsKeepTheirConversationForms) {
  // A tool error is written as code, colon and message, here "-1: gone". The failed call still
  // counts as a tool response, so the role becomes "tool".
  ToolResponse failed{"r", ToolResult<mcp::CallToolResult>(std::unexpect, mcp::ErrorData{-1, "gone", std::nullopt}),
                      std::nullopt};
  EXPECT_EQ(form(Role::User, {failed}),
            R"({"role":"tool","parts":[{"type":"tool_call_response","id":"r","response":{"error":"-1: gone"}}]})");
  // An action item is not a tool response, so here the role stays "user".
  ToolConfirmationResponseData answer{"t1", Permission::AlwaysAllow};
  EXPECT_EQ(form(Role::User, {ActionRequired{answer}}),
            R"({"role":"user","parts":[{"type":"action_required","data":{"actionType":"toolConfirmationResponse","id":"t1","permission":"always_allow"}}]})");
}

TEST(GenAiForms, ListIsOneCompactArray) {
  // No messages must still print an array, not null or an empty text.
  EXPECT_EQ(messages_to_gen_ai_json({}), "[]");
  std::vector<Message> messages{with_text(new_user_message(), "hi"), with_text(new_assistant_message(), "yo")};
  EXPECT_EQ(messages_to_gen_ai_json(messages),
            R"([{"role":"user","parts":[{"type":"text","content":"hi"}]},{"role":"assistant","parts":[{"type":"text","content":"yo"}]}])");
}
