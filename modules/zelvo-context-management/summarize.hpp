#pragma once

// The text side of compaction: the conversation written out as a plain-text transcript for the
// summarising call, the template environment its prompts render in, and the rendering of the
// structured summary that stands for the earlier conversation afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-context-management/structured.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo_context_management {

// The messages of the transcript, in input order. With a removal percentage above 0 a share of
// the messages holding tool responses is left out, taken outwards from the middle of them; the
// assistant messages with the matching requests stay.
std::vector<const zelvo_provider_types::Message*> select_transcript_messages(
    std::span<const zelvo_provider_types::Message> messages, std::uint32_t removal_percentage);
// The same over messages the caller picked from a longer list.
std::vector<const zelvo_provider_types::Message*> select_transcript_messages(
    std::span<const zelvo_provider_types::Message* const> messages, std::uint32_t removal_percentage);

// "[role]: " and the texts of the items joined with "\n", or "[role]: <empty message>".
std::string render_transcript_message(const zelvo_provider_types::Message& message);

// The text of one item; none for thinking, which the transcript leaves out.
std::optional<std::string> render_transcript_content(const zelvo_provider_types::MessageContent& item);

// The selected messages rendered and joined with "\n".
std::string render_transcript(std::span<const zelvo_provider_types::Message> messages,
                              std::uint32_t removal_percentage);
std::string render_transcript(std::span<const zelvo_provider_types::Message* const> messages,
                              std::uint32_t removal_percentage);

// The text inside a Markdown code fence one backtick longer than the longest run in it (at least
// three), its trailing line feeds removed, without a language tag.
std::string code_fence(std::string_view text);

// Renders a prompt template in a fresh environment: the first line break after a statement tag
// and the blanks before a statement tag that starts its line are dropped, nothing is escaped, and
// the filter `code_fence` is offered. The result is trimmed of white space at both ends.
std::expected<std::string, std::string> render_prompt_template(std::string_view template_text,
                                                               const nlohmann::ordered_json& context);

// The summary through the template text (compaction_summary.md).
std::expected<std::string, std::string> render_structured_summary(std::string_view template_text,
                                                                  const StructuredSummary& summary);

// Replaces the content of the summariser's reply by its structured summary rendered through the
// template, keeping id, role, time and metadata. When the reply holds no readable summary, or the
// rendering fails or comes out empty, the reply stays as the model wrote it (the last two are
// logged as warnings).
void apply_structured_summary(zelvo_provider_types::Message& reply, std::string_view template_text);

// The built-in prompt files of compaction, by file name ("compaction.md",
// "compaction_summary.md").
struct BuiltinPrompt {
  std::string_view name;
  std::string_view description;
  std::string_view text;
};
std::span<const BuiltinPrompt> compaction_prompts();

}  // namespace zelvo_context_management
