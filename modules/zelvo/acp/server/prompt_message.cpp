/*
 * Folds the content blocks of a prompt into a single user message, keeping their order. Block
 * kinds without a branch here add nothing, so a prompt made only of those gives a message with no
 * added content.
 */
#include "zelvo/acp/server/prompt_message.hpp"

#include "zelvo/acp/server/message_updates.hpp"

#include <type_traits>
#include <variant>

namespace zelvo::acp {

zelvo_provider_types::Message prompt_to_message(const std::vector<zelvo_acp::ContentBlock>& prompt) {
  auto message = zelvo_provider_types::new_user_message();
  for (const auto& block : prompt) {
    std::visit(
        [&](const auto& item) {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, zelvo_acp::TextContent>) {
            // The helper takes the message and returns it extended, so the result has to be
            // assigned back before the next block.
            message = zelvo_provider_types::message_with_content(std::move(message),
                                                                 text_item_from_prompt_text(item.text, item.annotations));
          } else if constexpr (std::is_same_v<T, zelvo_acp::ImageContent>) {
            zelvo_provider_types::ImageContent image;
            image.data = item.data;
            image.mime_type = item.mime_type;
            message = zelvo_provider_types::message_with_content(std::move(message), std::move(image));
          } else if constexpr (std::is_same_v<T, zelvo_acp::ResourceLink>) {
            // A link becomes Markdown text and its target is not fetched: name "a" with uri "u"
            // gives "[a](u)".
            message = zelvo_provider_types::with_text(std::move(message), "[" + item.name + "](" + item.uri + ")");
          } else if constexpr (std::is_same_v<T, zelvo_acp::EmbeddedResource>) {
            // Only text contents are taken over, without the resource's uri; other contents are
            // skipped.
            if (const auto* text = std::get_if<zelvo_acp::TextResourceContents>(&item.resource)) {
              message = zelvo_provider_types::with_text(std::move(message), text->text);
            }
          }
        },
        block);
  }
  return message;
}

}  // namespace zelvo::acp
