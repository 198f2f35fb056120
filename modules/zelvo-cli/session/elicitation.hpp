#pragma once

// A tool server's request for structured input during a tool call. The interactive turn asks
// the user in the terminal along the requested JSON schema (one choice, a form of fields, or a
// plain approval) and sends the answer back to the agent; a headless turn cannot ask and is
// cancelled.

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-cli/cli_error.hpp"
#include "zelvo-cli/session/cli_session.hpp"
#include "zelvo-cli/session/tool_confirmation.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo_cli {

// The user's answer: the values by property name (in the schema's order) and what the user did.
struct ElicitationResult {
  nlohmann::ordered_json content = nlohmann::ordered_json::object();
  zelvo_provider_types::ElicitationAction action = zelvo_provider_types::ElicitationAction::Accept;
  bool operator==(const ElicitationResult&) const = default;
};

// The elicitation step of the reply loop. Continue after an accepted or declined answer; a
// cancelled answer or a dialogue that failed (its error shown) cancels and drains the turn and
// ends it. Errors: a headless turn, and the agent's refusal of the answer.
boost::asio::awaitable<PromptStepResult> answer_elicitation(CliSession& session,
                                                            const zelvo_provider_types::ElicitationData& request,
                                                            TurnPromptContext& turn);

// The dialogue with its checks: an already cancelled turn answers cancel at once, standard input
// must be a terminal, and a turn cancelled while the dialogue ran answers cancel. The dialogue
// runs on a blocking thread.
boost::asio::awaitable<std::expected<ElicitationResult, CliError>> collect_elicitation(
    std::string message, nlohmann::ordered_json requested_schema, TurnPromptContext& turn);

// The dialogue itself (blocking): the message in cyan, then the questions the schema asks for.
std::expected<ElicitationResult, CliError> elicitation_form(std::string_view message,
                                                            const nlohmann::ordered_json& requested_schema,
                                                            const TurnPromptContext& turn);

}  // namespace zelvo_cli
