/*
 * Checks how content_for_audience narrows one message item to what a given role may see. The first
 * test runs a table of items through it for both roles and expects either the unchanged item or
 * nothing. The second looks inside a tool response, where the items of a successful result are
 * filtered one by one while the response itself stays, even with no items left, and an error
 * result passes through as it is.
 */
#include "zelvo-provider-types/message_audience.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zelvo_provider_types {
namespace {

// An empty list still sets the audience: for_roles({}) means no role at all, unlike annotations
// whose audience was never set, which leave the item open to both.
mcp::Annotations for_roles(std::vector<Role> roles) {
  mcp::Annotations a;
  a.audience = std::move(roles);
  return a;
}

TextContent text(std::string body, std::optional<mcp::Annotations> annotations = std::nullopt) {
  TextContent t;
  t.text = std::move(body);
  t.annotations = std::move(annotations);
  return t;
}

TEST(ContentForAudience, TextAndImagesFollowTheirAudience) {
  struct Case {
    const char* what;
    MessageContent item;
    bool for_user;
    bool for_assistant;
  };
  mcp::ImageContent assistant_image;
  assistant_image.data = "QUJD";
  assistant_image.mime_type = "image/png";
  assistant_image.annotations = for_roles({Role::Assistant});
  mcp::Annotations no_audience;
  no_audience.priority = 0.5;
  const Case cases[] = {
      {"no annotations", text("all"), true, true},
      {"annotations without an audience", text("all", no_audience), true, true},
      {"an empty audience", text("none", for_roles({})), false, false},
      {"assistant only", text("model", for_roles({Role::Assistant})), false, true},
      {"user only", text("person", for_roles({Role::User})), true, false},
      {"an image for the assistant", assistant_image, false, true},
      {"thinking", ThinkingContent{"reasoning", "sig"}, false, true},
      {"redacted thinking", RedactedThinkingContent{"opaque"}, false, true},
      {"a tool request", ToolRequest{}, true, true},
  };
  for (const auto& c : cases) {
    const auto user = content_for_audience(c.item, Role::User);
    const auto assistant = content_for_audience(c.item, Role::Assistant);
    EXPECT_EQ(user.has_value(), c.for_user) << c.what;
    EXPECT_EQ(assistant.has_value(), c.for_assistant) << c.what;
    // Compared only when present, because the table expects no item for some roles and
    // dereferencing an empty optional is undefined.
    if (user) EXPECT_EQ(*user, c.item) << c.what;
    if (assistant) EXPECT_EQ(*assistant, c.item) << c.what;
  }
}

TEST(ContentForAudience, ASuccessfulToolResultKeepsOnlyTheItemsForTheRole) {
  ToolResponse response;
  response.id = "call-1";
  response.metadata = nlohmann::ordered_json{{"k", 1}};
  mcp::CallToolResult result;
  result.content = {text("for the user", for_roles({Role::User})), text("for the model", for_roles({Role::Assistant}))};
  result.structured_content = nlohmann::ordered_json{{"rows", 2}};
  response.tool_result = result;
  const auto user = content_for_audience(response, Role::User);
  ASSERT_TRUE(user);
  const auto& narrowed = std::get<ToolResponse>(*user);
  EXPECT_EQ(narrowed.id, "call-1");
  EXPECT_EQ(narrowed.metadata, response.metadata);
  // ASSERT stops here on a wrong count, as the next line indexes the first item. Of the two items
  // put in, the one for the assistant is gone.
  ASSERT_EQ(narrowed.tool_result->content.size(), 1u);
  EXPECT_EQ(std::get<TextContent>(narrowed.tool_result->content[0]).text, "for the user");
  // Structured content isn't filtered: it arrives whole, even though one item was taken out of the
  // content.
  EXPECT_EQ(narrowed.tool_result->structured_content, result.structured_content);

  // A result left with nothing for the role is still a response.
  result.content = {text("model only", for_roles({Role::Assistant}))};
  response.tool_result = result;
  const auto emptied = content_for_audience(response, Role::User);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(std::get<ToolResponse>(*emptied).tool_result->content.empty());

  // An error result goes to both unchanged.
  ToolResponse failed;
  failed.id = "call-2";
  failed.tool_result = std::unexpected(mcp::ErrorData{-32603, "boom", std::nullopt});
  EXPECT_EQ(content_for_audience(failed, Role::User), std::optional<MessageContent>(failed));
  EXPECT_EQ(content_for_audience(failed, Role::Assistant), std::optional<MessageContent>(failed));
}

}  // namespace
}  // namespace zelvo_provider_types
