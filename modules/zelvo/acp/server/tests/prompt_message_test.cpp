/*
 * Checks that the blocks of a client's prompt become the items of one user message in their order,
 * with a link rewritten as text and the blocks the model cannot take left out.
 */
#include <gtest/gtest.h>

#include <variant>

#include "zelvo/acp/server/prompt_message.hpp"

namespace zelvo::acp {
namespace {

TEST(PromptMessage, EachBlockTheModelCanTakeBecomesAnItemInOrder) {
  zelvo_acp::TextContent text;
  text.text = "Look at this";
  zelvo_acp::ImageContent image;
  image.data = "aGVsbG8=";
  image.mime_type = "image/png";
  zelvo_acp::AudioContent audio;
  audio.data = "AAAA";
  audio.mime_type = "audio/wav";
  zelvo_acp::ResourceLink link;
  link.name = "notes.md";
  link.uri = "file:///work/notes.md";
  zelvo_acp::EmbeddedResource embedded;
  embedded.resource = zelvo_acp::TextResourceContents{std::nullopt, "inline text", "file:///a.txt", std::nullopt};
  zelvo_acp::EmbeddedResource blob;
  blob.resource = zelvo_acp::BlobResourceContents{"AAAA", std::nullopt, "file:///a.bin", std::nullopt};

  auto message = prompt_to_message({text, image, audio, link, embedded, blob});
  EXPECT_EQ(message.role, zelvo_provider_types::Role::User);
  // Six blocks give four items: the audio and the binary resource add none, so the link is item 2
  // and the embedded text item 3. Another count stops the test before the indexes below can run
  // past the end.
  ASSERT_EQ(message.content.size(), 4u);
  const auto* first = std::get_if<zelvo_provider_types::TextContent>(&message.content[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text, "Look at this");
  const auto* picture = std::get_if<zelvo_provider_types::ImageContent>(&message.content[1]);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->data, "aGVsbG8=");
  EXPECT_EQ(picture->mime_type, "image/png");
  // The link's name and uri become a Markdown link.
  EXPECT_EQ(std::get<zelvo_provider_types::TextContent>(message.content[2]).text,
            "[notes.md](file:///work/notes.md)");
  EXPECT_EQ(std::get<zelvo_provider_types::TextContent>(message.content[3]).text, "inline text");
}

}  // namespace
}  // namespace zelvo::acp
