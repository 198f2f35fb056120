/*
 * Lists the prompts that a session's extensions offer, describes one of them, or runs it as a turn
 * of the conversation. Both commands wait for the extensions to load, then build a lease from the
 * session record and read the prompt map through it. Running a prompt fetches its messages, checks
 * that their roles alternate, adds them to the session, stores all but the last and starts the
 * agent. Most failures are printed to the console and end the command with an ordinary result.
 */
#include "zelvo-cli/session/prompt_commands.hpp"

#include <ostream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-cli/session/output/command_listings.hpp"
#include "zelvo-cli/session/output/message_render.hpp"
#include "zelvo-cli/session/output/thinking.hpp"
#include "zelvo-cli/session/turn.hpp"
#include "zelvo-common/cancellation.hpp"
#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/agents/extension_manager.hpp"
#include "zelvo/agents/prompt_commands.hpp"
#include "zelvo/agents/services/agent_services.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo_cli {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;

namespace {

using PromptMap = agents::ExtensionLease::PromptMap;

// The session's lease, its extensions' prompts listed.
boost::asio::awaitable<std::expected<PromptMap, CliError>> session_prompts(CliSession& session,
                                                                           std::optional<agents::ExtensionLease>& lease) {
  // On a failure in either of the first two steps the caller's lease stays empty, and the error
  // comes back as a CliError.
  auto record = co_await load_session_record(session);
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto built = co_await session.agent->extension_manager()->build_session_lease(*record);
  if (!built) co_return std::unexpected(CliError(built.error().message));
  // The lease moves into the caller's variable so that it outlives this coroutine; prompt_command
  // still needs it to fetch the prompt.
  lease.emplace(std::move(*built));
  auto prompts = co_await lease->list_prompts(zelvo_common::CancellationToken());
  co_return prompts;
}

// The first prompt of that name and the extension that offers it, in the map's order.
std::optional<std::pair<std::string, zelvo_mcp::Prompt>> find_prompt(const PromptMap& prompts, const std::string& name) {
  // The result holds copies of the name and the prompt, so it does not depend on the map staying
  // alive.
  for (const auto& [extension, list] : prompts)
    for (const auto& prompt : list)
      if (prompt.name == name) return std::pair{extension, prompt};
  return std::nullopt;
}

std::string_view role_text(pt::Role role) { return role == pt::Role::User ? "User" : "Assistant"; }

}  // namespace

// Failures here are printed and the command still returns a plain CliResult, so its caller does
// not see them as errors.
boost::asio::awaitable<CliResult> list_prompts_command(CliSession& session, std::optional<std::string> extension,
                                                       const output::Console& console) {
  auto waited = co_await await_extension_loading(session, true, console);
  if (!waited) {
    output::render_cli_error(console, waited.error().message);
    co_return CliResult{};
  }
  std::optional<agents::ExtensionLease> lease;
  auto prompts = co_await session_prompts(session, lease);
  if (!prompts) {
    output::render_cli_error(console, prompts.error().message);
    co_return CliResult{};
  }
  output::PromptListing listing;
  for (const auto& [name, list] : *prompts) {
    // With a filter, at most the named extension gets into the listing; an empty listing then
    // means that the map has no such name.
    if (extension && name != *extension) continue;
    std::vector<std::string> names;
    for (const auto& prompt : list) names.push_back(prompt.name);
    listing.emplace_back(name, std::move(names));
  }
  if (extension && listing.empty()) {
    output::render_cli_error(console, "Extension '" + *extension + "' not found");
    co_return CliResult{};
  }
  console.out << output::prompts_text(listing, console.out_paint);
  console.out.flush();
  co_return CliResult{};
}

// The info branch returns early and hands loading and listing failures back to the caller as
// errors, whereas the run path below it prints them and returns a plain result.
boost::asio::awaitable<CliResult> prompt_command(CliSession& session, PromptCommandOptions options,
                                                 const output::Console& console) {
  if (options.name.empty()) {
    output::render_cli_error(console, "Prompt name argument is required");
    co_return CliResult{};
  }

  if (options.info) {
    auto waited = co_await await_extension_loading(session, true, console);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    std::optional<agents::ExtensionLease> lease;
    auto prompts = co_await session_prompts(session, lease);
    if (!prompts) co_return std::unexpected(std::move(prompts.error()));
    const auto found = find_prompt(*prompts, options.name);
    if (!found) {
      output::render_cli_error(console, "Prompt '" + options.name + "' not found");
      co_return CliResult{};
    }
    const output::PromptInfo info{found->second.name, found->second.description, found->second.arguments,
                                  found->first};
    console.out << output::prompt_info_text(info, console.out_paint);
    console.out.flush();
    co_return CliResult{};
  }

  // Starts as an empty object, so a prompt run without arguments sends {} and not null. Should a
  // name come twice, the last value wins.
  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
  for (const auto& [name, value] : options.arguments) arguments[name] = value;

  auto waited = co_await await_extension_loading(session, true, console);
  if (!waited) {
    output::render_cli_error(console, waited.error().message);
    co_return CliResult{};
  }
  std::optional<agents::ExtensionLease> lease;
  auto prompts = co_await session_prompts(session, lease);
  if (!prompts) {
    output::render_cli_error(console, prompts.error().message);
    co_return CliResult{};
  }
  const auto found = find_prompt(*prompts, options.name);
  if (!found) {
    output::render_cli_error(console, "Prompt '" + options.name + "' not found");
    co_return CliResult{};
  }
  // Asks the extension that find_prompt chose, through the same lease that listed the prompt, so
  // the lease must still be held here.
  auto fetched = co_await lease->get_prompt(found->first, options.name, std::move(arguments),
                                            zelvo_common::CancellationToken());
  if (!fetched) {
    output::render_cli_error(console, fetched.error().message);
    co_return CliResult{};
  }

  // Marks the length of the conversation before the prompt: the length to go back to on a bad
  // role, the test for whether anything was added, and the first message to store.
  const std::size_t base = session.messages.size();
  const auto& prompt_messages = fetched->messages;
  for (std::size_t i = 0; i < prompt_messages.size(); ++i) {
    auto message = agents::message_now_from_content(prompt_messages[i]);
    // Even positions must be from the user and odd ones from the assistant, counted from 0. Two
    // user messages in a row fail at the second with "Expected Assistant message at position 1,
    // but found User".
    const pt::Role expected = i % 2 == 0 ? pt::Role::User : pt::Role::Assistant;
    if (message.role != expected) {
      output::render_cli_error(console, "Expected " + std::string(role_text(expected)) + " message at position " +
                                            std::to_string(i) + ", but found " +
                                            std::string(role_text(message.role)));
      // Messages accepted before the bad one are cut off again, so that the list returns to its
      // earlier length and no turn starts.
      session.messages.resize(base);
      co_return CliResult{};
    }
    // Only the user's side of the prompt is shown; assistant messages join the conversation
    // without being printed.
    if (message.role == pt::Role::User) output::render_message(console, message, session.debug);
    pt::accumulate_message(session.messages, std::move(message));
  }
  // A prompt without messages leaves nothing to send.
  if (session.messages.size() == base) co_return CliResult{};

  if (prompt_messages.size() >= 2) {
    // Stops before the last message: with base 4 and three messages added, indices 4 and 5 are
    // stored here and 6 is not. A failed write ends the command with an error before the agent
    // starts.
    for (std::size_t i = base; i + 1 < session.messages.size(); ++i) {
      auto stored = co_await zelvo::session::add_message(*session.agent->store, session.session_id,
                                                         session.messages[i]);
      if (!stored) co_return std::unexpected(CliError(stored.error().display()));
    }
  }

  output::show_thinking();
  // The outcome is kept in a variable so that the spinner is hidden before it is returned, also
  // when it holds an error.
  auto turn = co_await process_agent_response(session, zelvo_common::CancellationToken(), true, console);
  output::hide_thinking();
  co_return turn;
}

}  // namespace zelvo_cli
