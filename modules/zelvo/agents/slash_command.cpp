/*
 * Parses a lone kickoff message as a command and passes it along the handlers in their given
 * order. Whenever a check fails, the step comes back empty.
 */
#include "zelvo/agents/slash_command.hpp"

#include "zelvo-common/text.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::agents {

std::optional<SlashCommand> parse_slash_command(std::string_view text) {
  auto trimmed = zelvo_common::trim_whitespace(text);
  // Replaced before the slash test, because the second phrase has no slash and would otherwise be
  // rejected.
  if (trimmed == "/summarize" || trimmed == "Please compact this conversation") trimmed = "/compact";
  if (!trimmed.starts_with('/')) return std::nullopt;
  trimmed.remove_prefix(1);
  // Only a space separates name from arguments: "/run  a b" gives "run" and "a b", while "/" alone
  // gives an empty name.
  const auto space = trimmed.find(' ');
  if (space == std::string_view::npos) return SlashCommand{std::string(trimmed), ""};
  return SlashCommand{std::string(trimmed.substr(0, space)),
                      std::string(zelvo_common::trim_whitespace(trimmed.substr(space + 1)))};
}

bool slash_commands_enabled() {
  auto enabled = config::Config::global().get_param<bool>("ZELVO_SLASH_COMMANDS_ENABLED");
  // A setting with no value leaves commands enabled.
  return !(enabled && !*enabled);
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> SlashCommandOperation::step(const Session& session,
                                                                                    const Conversation& conversation,
                                                                                    const StepContext& ctx) {
  if (!slash_commands_enabled()) co_return std::optional<Step>{};
  auto tail = kickoff_tail(conversation);
  // A tail of two or more messages is not treated as a command, even if one of them starts with a
  // slash.
  if (!tail || tail->size() != 1) co_return std::optional<Step>{};
  auto command = parse_slash_command(zelvo_provider_types::concat_text(tail->front()));
  if (!command) co_return std::optional<Step>{};
  for (const auto& handler : handlers_) {
    // A handler's error ends the step at once, so later handlers are not asked; an empty result
    // passes the command on.
    ZELVO_CO_TRY(auto handled, co_await handler->handle_slash_command(*command, session, conversation, ctx));
    if (handled) co_return handled;
  }
  co_return std::optional<Step>{};
}

}  // namespace zelvo::agents
