/*
 * Writes a conversation as a plain-text transcript, renders prompt templates, and swaps a
 * summariser's reply for its rendered structured summary. For a transcript,
 * select_transcript_messages first thins out messages with tool responses, then each remaining
 * message is rendered item by item and joined. For a reply, apply_structured_summary parses the
 * text, renders the result through render_prompt_template and changes the message only once that
 * has produced something. Selection works on pointers to the caller's messages, which must outlive
 * the returned list.
 */
#include "zelvo-context-management/summarize.hpp"

#include <algorithm>
#include <array>

#include <spdlog/logger.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/template.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-context-management/result_text.hpp"

// Linked in from the files under prompts/ (see CMakeLists.txt).
extern "C" const char zelvo_prompt_compaction_md_begin[];
extern "C" const char zelvo_prompt_compaction_md_end[];
extern "C" const char zelvo_prompt_compaction_summary_md_begin[];
extern "C" const char zelvo_prompt_compaction_summary_md_end[];

namespace zelvo_context_management {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;

namespace {

const std::shared_ptr<spdlog::logger>& summarize_log() {
  static const auto logger = zelvo_common::log_target("zelvo_context_management::summarize");
  return logger;
}

// One tool response among the items is enough, and selection then treats the message as a unit:
// when it is removed, its other items go with it.
bool holds_tool_response(const pt::Message& message) {
  return std::ranges::any_of(message.content,
                             [](const pt::MessageContent& item) { return std::holds_alternative<pt::ToolResponse>(item); });
}

// dump throws when a string holds invalid UTF-8. The placeholder keeps one such call from aborting
// the whole transcript. Absent arguments read the same as a JSON null.
std::string tool_arguments_text(const std::optional<Json>& arguments) {
  if (!arguments) return "null";
  try {
    return arguments->dump();
  } catch (const nlohmann::json::exception&) {
    return "<<invalid json>>";
  }
}

std::string action_required_text(const pt::ActionRequiredData& data) {
  return std::visit(
      [](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, pt::ToolConfirmationData>) {
          return "action_required(tool_confirmation): " + d.tool_name;
        } else if constexpr (std::is_same_v<T, pt::ElicitationData>) {
          return "action_required(elicitation): " + d.message;
        } else if constexpr (std::is_same_v<T, pt::ElicitationResponseData>) {
          return "action_required(elicitation_response): " + d.id;
        } else {
          // Reached by every alternative not named above, so a new kind of action that has an `id`
          // would compile and be labelled as a confirmation response.
          return "action_required(tool_confirmation_response): " + d.id;
        }
      },
      data);
}

// The length comes from the distance between the two symbols, so the text needs no terminating
// zero; both pointers must belong to the same embedded file.
std::string_view embedded(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

std::vector<const pt::Message*> select_transcript_messages(std::span<const pt::Message* const> messages,
                                                           std::uint32_t removal_percentage) {
  std::vector<const pt::Message*> selected(messages.begin(), messages.end());
  if (removal_percentage == 0) return selected;

  // Positions in `messages`, not in a list of responses alone, so that the picks made below can be
  // mapped back to the messages to remove.
  std::vector<std::size_t> responses;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (holds_tool_response(*messages[i])) responses.push_back(i);
  }
  if (responses.empty()) return selected;

  std::vector<bool> removed(messages.size(), false);
  if (removal_percentage >= 100) {
    for (auto at : responses) removed[at] = true;
  } else {
    const auto count = static_cast<std::ptrdiff_t>(responses.size());
    // Rounds down but takes at least one step: 10 percent of 4 responses is 0 and becomes 1. The
    // product is formed in 64 bits so that a 32-bit size cannot overflow it.
    const auto steps = std::max<std::ptrdiff_t>(
        1, static_cast<std::ptrdiff_t>((static_cast<std::uint64_t>(removal_percentage) * responses.size()) / 100));
    const auto middle = count / 2;
    // Outwards from the middle: T[m-1], T[m], T[m-2], T[m+1], ...
    for (std::ptrdiff_t j = 0; j < steps; ++j) {
      // Even steps go left of the middle, odd steps right. With 4 responses at 50 percent there
      // are 2 steps and middle is 2, so responses 1 and 2 go and the oldest and newest stay.
      const auto at = j % 2 == 0 ? middle - 1 - j / 2 : middle + (j - 1) / 2;
      // The index is signed because it can fall below zero: a single response has middle 0 and its
      // only step gives -1, so below 100 percent it is kept.
      if (at >= 0 && at < count) removed[responses[static_cast<std::size_t>(at)]] = true;
    }
  }
  // Closes the gaps in place and keeps the order. `kept` never runs ahead of `i`, so no pointer is
  // overwritten before it has been read.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (!removed[i]) selected[kept++] = selected[i];
  }
  selected.resize(kept);
  return selected;
}

// The temporary pointer list may go away on return, as the result holds copies of the pointers;
// they refer to the elements of `messages`.
std::vector<const pt::Message*> select_transcript_messages(std::span<const pt::Message> messages,
                                                           std::uint32_t removal_percentage) {
  std::vector<const pt::Message*> all;
  all.reserve(messages.size());
  for (const auto& message : messages) all.push_back(&message);
  return select_transcript_messages(std::span<const pt::Message* const>(all), removal_percentage);
}

std::optional<std::string> render_transcript_content(const pt::MessageContent& item) {
  return std::visit(
      [](const auto& c) -> std::optional<std::string> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, pt::TextContent>) {
          return c.text;
        } else if constexpr (std::is_same_v<T, pt::ImageContent>) {
          return "[image: " + c.mime_type + "]";
        } else if constexpr (std::is_same_v<T, pt::DocumentContent>) {
          if (c.name) return "[document: " + *c.name + " (" + c.mime_type + ")]";
          return "[document: " + c.mime_type + "]";
        } else if constexpr (std::is_same_v<T, pt::ToolRequest>) {
          if (!c.tool_call) return std::string("tool_request: [error]");
          return "tool_request(" + c.tool_call->name + "): " + tool_arguments_text(c.tool_call->arguments);
        } else if constexpr (std::is_same_v<T, pt::ToolResponse>) {
          if (!c.tool_result) return std::string("tool_response: [error]");
          // A text item that is empty still counts as text and gives "tool_response: " with
          // nothing after it; the non-text label is for results without any text item.
          if (auto joined = joined_result_text(*c.tool_result)) return "tool_response: " + *joined;
          return std::string("tool_response: [non-text content]");
        } else if constexpr (std::is_same_v<T, pt::ToolConfirmationRequest>) {
          return "tool_confirmation_request: " + c.tool_name;
        } else if constexpr (std::is_same_v<T, pt::ActionRequired>) {
          return action_required_text(c.data);
        } else if constexpr (std::is_same_v<T, pt::SystemNotificationContent>) {
          return "system_notification: " + c.msg;
        } else if constexpr (std::is_same_v<T, pt::ErrorContent>) {
          return "error: " + c.message;
        } else {
          return std::nullopt;  // thinking and redacted thinking
        }
      },
      item);
}

std::string render_transcript_message(const pt::Message& message) {
  std::string out = message.role == pt::Role::User ? "[user]: " : "[assistant]: ";
  bool any = false;
  for (const auto& item : message.content) {
    auto text = render_transcript_content(item);
    if (!text) continue;
    // Tracks whether an item was rendered, not whether text was added. A message with one empty
    // text item therefore ends after its role label, while one with only thinking gets "<empty
    // message>".
    if (std::exchange(any, true)) out += '\n';
    out += *text;
  }
  if (!any) out += "<empty message>";
  return out;
}

std::string render_transcript(std::span<const pt::Message* const> messages, std::uint32_t removal_percentage) {
  std::string out;
  bool first = true;
  for (const auto* message : select_transcript_messages(messages, removal_percentage)) {
    if (!std::exchange(first, false)) out += '\n';
    out += render_transcript_message(*message);
  }
  return out;
}

std::string render_transcript(std::span<const pt::Message> messages, std::uint32_t removal_percentage) {
  // The 0 here only converts the messages to pointers. The real percentage is applied once, in the
  // other overload; passing it in both places would thin out the responses twice.
  return render_transcript(select_transcript_messages(messages, 0), removal_percentage);
}

std::string code_fence(std::string_view text) {
  // The fence must be longer than any backtick run inside, or the text could close it early. A
  // longest run of 2 gives the minimum of 3, a run of 4 gives 5.
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  // Exact size: the text, two fences and the two line feeds around the text.
  out.reserve(text.size() + 2 * fence.size() + 2);
  out += fence;
  out += '\n';
  out += text;
  out += '\n';
  out += fence;
  return out;
}

std::expected<std::string, std::string> render_prompt_template(std::string_view template_text, const Json& context) {
  zelvo_common::TemplateOptions options;
  options.trim_blocks = true;
  options.lstrip_blocks = true;
  options.filters.emplace("code_fence",
                          [](const Json& value, std::span<const Json> args) -> std::expected<Json, std::string> {
                            if (!args.empty()) return std::unexpected(std::string("code_fence takes no arguments"));
                            // get_ref throws on a value of another type, so the check has to come
                            // first. An absent key_code reaches the template as null and is
                            // refused here, so a template must test it before applying the filter.
                            if (!value.is_string()) return std::unexpected(std::string("code_fence expects a string"));
                            return Json(code_fence(value.get_ref<const std::string&>()));
                          });
  auto rendered = zelvo_common::render_template(template_text, context, std::move(options));
  if (!rendered) return std::unexpected(rendered.error().message());
  // Copies the trimmed view into a string of its own before the rendered text it points into is
  // destroyed. Output of white space alone becomes "", which apply_structured_summary checks for.
  return std::string(zelvo_common::trim_whitespace(*rendered));
}

std::expected<std::string, std::string> render_structured_summary(std::string_view template_text,
                                                                  const StructuredSummary& summary) {
  return render_prompt_template(template_text, summary.to_template_context());
}

void apply_structured_summary(pt::Message& reply, std::string_view template_text) {
  // The concatenated text is a temporary that lives just for this statement; that is enough
  // because the summary holds its own strings and no views.
  const auto summary = parse_structured_summary(pt::concat_text(reply));
  if (!summary) return;
  auto rendered = render_structured_summary(template_text, *summary);
  if (!rendered) {
    summarize_log()->warn("Failed to render structured compaction summary, keeping raw output: {}", rendered.error());
    return;
  }
  if (rendered->empty()) {
    summarize_log()->warn(
        "Structured compaction summary rendered empty (broken template override?), keeping raw output");
    return;
  }
  // Clears only after both checks have passed, so each early return leaves the reply intact. All
  // items go, including any that are not text, and a single text item takes their place.
  reply.content.clear();
  reply.content.push_back(pt::text_item(std::move(*rendered)));
}

std::span<const BuiltinPrompt> compaction_prompts() {
  // Static storage keeps the array alive for the whole program, so the returned span and the views
  // in it stay valid for callers.
  static const std::array<BuiltinPrompt, 2> prompts{{
      {"compaction.md", "Prompt for summarizing conversation history when context limits are reached",
       embedded(zelvo_prompt_compaction_md_begin, zelvo_prompt_compaction_md_end)},
      {"compaction_summary.md", "Renders the structured compaction output into the post-compaction context",
       embedded(zelvo_prompt_compaction_summary_md_begin, zelvo_prompt_compaction_summary_md_end)},
  }};
  return prompts;
}

}  // namespace zelvo_context_management
