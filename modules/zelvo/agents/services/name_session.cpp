/*
 * Gives a session a generated title in one pass: load the record, decide whether a title is due,
 * make it, store it, then announce it. The public coroutine at the end wraps `name_session_once`,
 * which asks `new_name` for a title; that takes it from the recipe or hands over to
 * `generated_title`. An empty optional travels up as "nothing to do", while an error string
 * travels up to be logged. The title is stored before the event is sent, so a listener hears of a
 * name the store has already accepted.
 */
#include "zelvo/agents/services/name_session.hpp"

#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-context-management/summarize.hpp"
#include "zelvo/agents/model_call/session_completion.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/prompt_template.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_naming.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;

namespace {

constexpr std::string_view kLogTarget = "zelvo::agents::services";

// A model configuration set on the session wins over the configured default. Without one, the
// default model name is combined with the provider's name, and a missing default is returned as an
// error.
std::expected<pt::ModelConfig, std::string> naming_model(const session::Session& session, const pt::Provider& provider,
                                                         const config::Config& config) {
  if (session.model_config) return *session.model_config;
  auto model = require_zelvo_model(config);
  if (!model) return std::unexpected(std::move(model.error()));
  return pt::model_config_for(provider.name(), *model, config);
}

std::expected<std::string, std::string> naming_system_prompt() {
  auto text = load_prompt_template(session::kSessionNamePromptTemplate);
  if (!text) return std::unexpected(std::move(text.error()));
  return zelvo_context_management::render_prompt_template(*text, nlohmann::ordered_json::object());
}

// The title the model (or, for an outside agent, the request itself) gives; none when the
// session is not to be named at this turn.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> generated_title(
    const session::Session& session, const pt::Provider& provider, const config::Config& config) {
  using Result = std::expected<std::optional<std::string>, std::string>;
  // The model is resolved before the turn count is looked at, so a missing model is an error even
  // on a turn that would not be named, or for an external agent that makes no model call.
  auto model = naming_model(session, provider, config);
  if (!model) co_return Result(std::unexpected(std::move(model.error())));
  if (!session.conversation || session.conversation->empty()) {
    co_return Result(std::unexpected(std::string("No messages found")));
  }
  const auto& conversation = *session.conversation;
  const auto count = session::visible_user_message_count(conversation);
  // A provider that manages its own context is named at exactly one visible user message: a count
  // of 1 is due, 0 or 2 is not. For others a count up to and including the limit is due, so an
  // early title can be made again as more messages arrive.
  const bool due = provider.manages_own_context() ? count == 1 : count <= session::kNamingUserMessages;
  if (!due) co_return Result(std::nullopt);

  const auto texts = session::first_user_message_texts(conversation);
  auto system_prompt = naming_system_prompt();
  if (!system_prompt) co_return Result(std::unexpected(std::move(system_prompt.error())));
  const auto request = session::session_naming_request(session::session_naming_hints_section(session.working_dir), texts);
  // The span borrows `request` without copying it. The request is a local of this coroutine, so it
  // stays alive while the model call below is suspended.
  const std::span<const pt::Message> messages(&request, 1);

  pt::Message reply;
  // An external agent is not asked for a title; a reply is built locally from the request. Both
  // branches fill `reply`, so the title is extracted the same way.
  if (provider.runs_external_agent()) {
    reply = session::simple_session_description(provider.name(), messages).message;
  } else {
    auto answer = co_await complete_with_session_model(provider, session.id, *model, *system_prompt, messages, {});
    if (!answer) co_return Result(std::unexpected(answer.error().to_string()));
    reply = std::move(answer->message);
  }
  co_return Result(session::session_title_from_reply(reply));
}

// The new name, or none when there is nothing to change.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> new_name(
    const session::Session& session, const pt::Provider& provider, const config::Config& config) {
  using Result = std::expected<std::optional<std::string>, std::string>;
  if (session.user_set_name || session.session_type == session::SessionType::Scheduled) co_return Result(std::nullopt);
  // A recipe session stops here whatever its title is. A blank title, or one equal to the current
  // name after trimming, gives no name and does not fall back to the model.
  if (session.recipe) {
    auto title = std::string(zelvo_common::trim_whitespace(session.recipe->title));
    if (title.empty() || title == session.name) co_return Result(std::nullopt);
    co_return Result(std::move(title));
  }
  auto generated = co_await generated_title(session, provider, config);
  co_return generated;
}

boost::asio::awaitable<std::expected<void, std::string>> name_session_once(
    const std::string& session_id, const std::shared_ptr<session::SessionStore>& store, const pt::Provider& provider,
    const std::optional<SessionEventSender>& event_sender, const config::Config& config) {
  using Result = std::expected<void, std::string>;
  auto loaded = co_await session::get_session(*store, session_id, true);
  if (!loaded) co_return Result(std::unexpected(loaded.error().display()));
  auto name = co_await new_name(*loaded, provider, config);
  if (!name) co_return Result(std::unexpected(std::move(name.error())));
  // A blank title would change nothing in the store; it is not announced either.
  if (!*name || zelvo_common::trim_whitespace(**name).empty()) co_return Result{};

  auto update = co_await session::set_generated_session_name(store, session_id, std::move(**name));
  if (!update) co_return Result(std::unexpected(update.error().display()));
  // The name is already stored at this point, so a failed send is logged and the run still counts
  // as a success.
  if (event_sender && !event_sender->send(SessionNotification(std::move(*update)))) {
    zelvo_common::log_target(kLogTarget)->warn("Failed to publish generated session name");
  }
  co_return Result{};
}

}  // namespace

// The id, store, provider and sender are taken by value, so the coroutine frame owns them while
// the inner coroutine borrows them by reference.
boost::asio::awaitable<void> name_session(std::string session_id, std::shared_ptr<session::SessionStore> store,
                                          std::shared_ptr<pt::Provider> provider,
                                          std::optional<SessionEventSender> event_sender,
                                          const config::Config& config) {
  auto done = co_await name_session_once(session_id, store, *provider, event_sender, config);
  if (!done) zelvo_common::log_target(kLogTarget)->warn("Failed to generate session description: {}", done.error());
}

}  // namespace zelvo::agents
