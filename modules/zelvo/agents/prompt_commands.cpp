/*
 * Handles the slash commands prompts and prompt during a turn. handle_slash_command returns an
 * empty optional for other names, and otherwise a Step whose effects describe changes to the
 * stored conversation. Listings, details and refusals go through reply_to_slash_command, which
 * shows a text to the user, hides it from the model and sets stop. A rendered prompt goes the
 * other way: its messages are appended for the model, hidden from the user, and stop is left at
 * its default.
 */
#include "zelvo/agents/prompt_commands.hpp"

#include <algorithm>

#include "zelvo-common/text.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"
#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/tool_execution.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
namespace mcp = zelvo_provider_types::mcp;

namespace {

constexpr std::string_view kNoKickoff = "prompt command conversation has no kickoff message";
constexpr std::string_view kNoId = "Persisted slash command message has no id";

std::string_view role_word(pt::Role role) { return role == pt::Role::User ? "User" : "Assistant"; }

// The stored command message the turn started with.
AgentResult<const Message*> command_message(std::span<const Message> conversation) {
  auto tail = kickoff_tail(conversation);
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (tail->empty()) return std::unexpected(AgentError{std::string(kNoKickoff)});
  // Both callers dereference the id without a check of their own, so a message without one must
  // fail here.
  if (!tail->front().id) return std::unexpected(AgentError{std::string(kNoId)});
  return &tail->front();
}

std::string listing_text(const ExtensionLease::PromptMap& prompts, std::string_view filter) {
  std::string text;
  for (const auto& [extension, list] : prompts) {
    if (!filter.empty() && extension != filter) continue;
    // An extension with no prompts still gets its heading; text stays empty only when no extension
    // passed the filter.
    text += "**" + extension + "**:\n";
    for (const auto& prompt : list) text += "  - " + prompt.name + "\n";
    text += "\n";
  }
  return text.empty() ? "No prompts available.\n" : "Available prompts:\n\n" + text;
}

}  // namespace

AgentResult<Step> reply_to_slash_command(std::span<const Message> conversation, std::string_view text,
                                         const StepContext& ctx) {
  auto command = command_message(conversation);
  if (!command) return std::unexpected(std::move(command.error()));
  // The conversation is read-only, so a copy carries the new visibility to emit_message, while the
  // effect below changes the stored message by its id. Despite the variable's name, the command
  // stays visible to the user and is hidden from the model.
  Message hidden = **command;
  hidden.metadata.user_visible = true;
  hidden.metadata.agent_visible = false;
  emit_message(ctx, std::move(hidden));
  auto reply = pt::message_with_content(pt::new_assistant_message(), pt::text_item(pt::strip_unicode_tag_chars(text)));
  reply.metadata.user_visible = true;
  reply.metadata.agent_visible = false;
  Step step;
  step.effects.push_back(session::set_message_visibility(*(*command)->id, true, false));
  step.effects.push_back(session::append_message(emit_message(ctx, std::move(reply))));
  step.stop = true;
  return step;
}

Message message_now_from_content(const zelvo_mcp::PromptMessage& prompt_message) {
  Message message = prompt_message.role == pt::Role::User ? pt::new_user_message() : pt::new_assistant_message();
  // Each kind of content adds exactly one item: an image is kept as it is, text loses its Unicode
  // tag characters, and audio or a link leaves a placeholder. if constexpr is needed because the
  // branches read members that other kinds lack.
  std::visit(
      [&](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, mcp::TextContent>) {
          message.content.push_back(pt::text_item(pt::strip_unicode_tag_chars(item.text)));
        } else if constexpr (std::is_same_v<T, mcp::ImageContent>) {
          message.content.emplace_back(item);
        } else if constexpr (std::is_same_v<T, mcp::EmbeddedResource>) {
          // A text resource gives its text; a binary one is named by its address.
          message.content.push_back(pt::text_item(item.resource.text ? pt::strip_unicode_tag_chars(*item.resource.text)
                                                                     : "[Resource: " + item.resource.uri + "]"));
        } else if constexpr (std::is_same_v<T, mcp::AudioContent>) {
          message.content.push_back(pt::text_item("[Audio content: not supported]"));
        } else {
          message.content.push_back(pt::text_item("[Resource link]"));
        }
      },
      prompt_message.content);
  return message;
}

// The words a=1, b="x=y", flag and a=2 give a as 2 and b as x=y: the split is at the first equals
// sign, outer quotes are dropped, a word without an equals sign is skipped, and a later key
// replaces an earlier one.
std::map<std::string, std::string> prompt_arguments(std::span<const std::string_view> words) {
  std::map<std::string, std::string> arguments;
  for (const auto word : words) {
    const auto equals = word.find('=');
    if (equals == std::string_view::npos) continue;
    auto value = word.substr(equals + 1);
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    arguments[std::string(word.substr(0, equals))] = std::string(value);
  }
  return arguments;
}

std::string prompt_info_text(const zelvo_mcp::Prompt& prompt, std::string_view extension) {
  std::string text = "**Prompt: " + prompt.name + "**\n\n";
  if (prompt.description) text += "Description: " + *prompt.description + "\n\n";
  text += "Extension: " + std::string(extension) + "\n\n";
  if (prompt.arguments) {
    text += "Arguments:\n";
    for (const auto& argument : *prompt.arguments) {
      text += "  - " + argument.name;
      if (argument.description) text += ": " + *argument.description;
      text += "\n";
    }
  }
  return text;
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> ToolExecutionOperation::handle_slash_command(
    const SlashCommand& command, const Session& session, const Conversation& conversation, const StepContext& ctx) {
  if (command.name != "prompts" && command.name != "prompt") co_return std::optional<Step>{};
  const auto words = zelvo_common::split_whitespace(command.arguments);
  // Turns a text into the handler's result. Mistakes such as an unknown prompt name are answered
  // this way, as a successful step; a failed lease or command_message is returned as an error
  // instead.
  const auto reply = [&](std::string_view text) -> AgentResult<std::optional<Step>> {
    auto step = reply_to_slash_command(conversation, text, ctx);
    if (!step) return std::unexpected(std::move(step.error()));
    return std::optional<Step>(std::move(*step));
  };

  if (command.name == "prompts") {
    ZELVO_CO_TRY(auto lease, co_await lease_for_session(options_.lease, session));
    const auto prompts = co_await lease->list_prompts(ctx.cancel);
    const std::string_view filter = words.empty() ? std::string_view() : words.front();
    // Tested before the listing, since listing_text would answer an unknown extension with "No
    // prompts available."
    if (!filter.empty() && !prompts.contains(std::string(filter))) {
      co_return reply("Extension '" + std::string(filter) + "' not found");
    }
    co_return reply(listing_text(prompts, filter));
  }

  if (words.empty()) co_return reply("Prompt name argument is required");
  const std::string name(words.front());
  ZELVO_CO_TRY(auto lease, co_await lease_for_session(options_.lease, session));
  const auto prompts = co_await lease->list_prompts(ctx.cancel);
  const zelvo_mcp::Prompt* found = nullptr;
  std::string extension;
  for (const auto& [owner, list] : prompts) {
    // When several extensions offer the same name, the first in the map's order wins. found points
    // into prompts, which must therefore stay unchanged while it is used.
    const auto match = std::ranges::find(list, name, &zelvo_mcp::Prompt::name);
    if (match == list.end()) continue;
    found = &*match;
    extension = owner;
    break;
  }
  if (found == nullptr) co_return reply("Prompt '" + name + "' not found");
  // Only the second word counts: "x --info" describes x, while "x a=1 --info" renders it, with
  // --info skipped for want of an equals sign.
  if (words.size() >= 2 && words[1] == "--info") co_return reply(prompt_info_text(*found, extension));

  const auto arguments = prompt_arguments(std::span(words).subspan(1));
  nlohmann::ordered_json argument_object = nlohmann::ordered_json::object();
  // No value is converted: n=3 is passed on as the string "3".
  for (const auto& [key, value] : arguments) argument_object[key] = value;
  ZELVO_CO_TRY(auto renderer, co_await lease_for_session(options_.lease, session));
  auto client = co_await renderer->get_extension_client(extension);
  if (!client) co_return reply(zelvo_mcp::error_display(client.error()));
  auto rendered = co_await renderer->get_prompt(extension, name, std::move(argument_object), ctx.cancel);
  if (!rendered) co_return reply(rendered.error().message);

  auto kickoff = command_message(conversation);
  if (!kickoff) co_return std::unexpected(std::move(kickoff.error()));
  Step step;
  step.effects.push_back(session::set_message_visibility(*(*kickoff)->id, true, false));
  for (std::size_t position = 0; position < rendered->messages.size(); ++position) {
    const auto expected = position % 2 == 0 ? pt::Role::User : pt::Role::Assistant;
    auto message = message_now_from_content(rendered->messages[position]);
    // Roles must alternate, starting with the user. Two user messages in a row at the start fail
    // with "Expected Assistant message at position 1, but found User". The effects gathered so far
    // are dropped with step, so no part of the prompt is stored.
    if (message.role != expected) {
      co_return reply("Expected " + std::string(role_word(expected)) + " message at position " +
                      std::to_string(position) + ", but found " + std::string(role_word(message.role)));
    }
    message.metadata.user_visible = false;
    message.metadata.agent_visible = true;
    step.effects.push_back(session::append_message(std::move(message)));
  }
  // Without this check the command would be hidden from the model with nothing put in its place.
  if (rendered->messages.empty()) co_return reply("Prompt '" + name + "' returned no messages");
  co_return std::optional<Step>(std::move(step));
}

}  // namespace zelvo::agents
