/*
 * Keeps per-operation state in message metadata and supplies the results an operation gives for
 * hooks it does not override. State is addressed by operation name and then key: the member
 * functions fill in name() themselves, while the free functions take the name, so code outside an
 * operation can reach its state. Both ways of reading share one lookup, and both ways of writing
 * end in the same setter. The shared-snapshot preparation is an adapter over the variant that
 * returns a session by value.
 */
#include "zelvo/agents/machine/operation.hpp"

#include "zelvo-common/try.hpp"

namespace zelvo::agents {

namespace {

// A missing map, an unknown operation, an entry that is not an object and an absent key all give
// nullopt, so a caller cannot tell them apart.
std::optional<nlohmann::ordered_json> state_in(const MessageMetadata& metadata, std::string_view operation,
                                               std::string_view key) {
  if (!metadata.operations) return std::nullopt;
  const auto found = metadata.operations->find(std::string(operation));
  if (found == metadata.operations->end() || !found->second.is_object()) return std::nullopt;
  const auto value = found->second.find(key);
  if (value == found->second.end()) return std::nullopt;
  return *value;
}

}  // namespace

void set_operation_state(MessageMetadata& metadata, std::string_view operation, std::string_view key,
                         nlohmann::ordered_json value) {
  if (!metadata.operations) metadata.operations.emplace();
  auto& object = (*metadata.operations)[std::string(operation)];
  // An entry just created by the index above is JSON null, and string indexing on a number or
  // array would throw. An entry holding 5 therefore becomes {} and loses the 5, while an existing
  // object keeps its other keys.
  if (!object.is_object()) object = nlohmann::ordered_json::object();
  object[std::string(key)] = std::move(value);
}

void Operation::save_state(MessageMetadata& metadata, std::string_view key, nlohmann::ordered_json value) const {
  set_operation_state(metadata, name(), key, std::move(value));
}

std::optional<nlohmann::ordered_json> Operation::load_state(const MessageMetadata& metadata,
                                                            std::string_view key) const {
  return state_in(metadata, name(), key);
}

std::optional<nlohmann::ordered_json> operation_state(const Message& message, std::string_view operation,
                                                      std::string_view key) {
  return state_in(message.metadata, operation, key);
}

// The result type has no error channel, so an override has to deal with its own failures.
boost::asio::awaitable<std::vector<StepEffect>> Operation::on_interrupt(const Session&, const Conversation&,
                                                                        const StepContext&) {
  co_return std::vector<StepEffect>{};
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> Operation::handle_slash_command(const SlashCommand&,
                                                                                        const Session&,
                                                                                        const Conversation&,
                                                                                        const StepContext&) {
  co_return std::optional<Step>{};
}

boost::asio::awaitable<AgentResult<std::vector<ToolDefinition>>> Operation::tools(const Session&) {
  co_return std::vector<ToolDefinition>{};
}

boost::asio::awaitable<AgentResult<std::vector<SystemPromptSection>>> Operation::system_prompt_sections(
    const Session&, const Conversation&) {
  co_return std::vector<SystemPromptSection>{};
}

boost::asio::awaitable<AgentResult<std::vector<std::string>>> Operation::turn_notes(const Session&,
                                                                                    const Conversation&) {
  co_return std::vector<std::string>{};
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> Operation::step(const Session&, const Conversation&,
                                                                         const StepContext&) {
  co_return std::optional<Step>{};
}

SessionPtr replaced_snapshot(const SessionPtr& snapshot, std::optional<Session> replacement) {
  // Without a replacement the same pointer goes back and no session is copied. With one, a new
  // object is made and other holders of the old snapshot see no change.
  if (!replacement) return snapshot;
  return std::make_shared<const Session>(std::move(*replacement));
}

// `snapshot` is a reference held across the await, so the caller must keep that pointer alive
// until the coroutine finishes.
boost::asio::awaitable<AgentResult<SessionPtr>> ModelCallOperation::prepare_shared_model_call(
    const SessionPtr& snapshot) {
  ZELVO_CO_TRY(auto prepared, co_await prepare_model_call(*snapshot));
  co_return replaced_snapshot(snapshot, std::move(prepared));
}

}  // namespace zelvo::agents
