#pragma once

// The unit of work of the reply machine. Every kind of work a turn can do (calling the model,
// running tools, compaction, retries, steering, slash commands ...) is an operation with a
// fixed name and six asynchronous hooks, each with a do-nothing default. An operation remembers
// what it needs between steps in the metadata of the stored messages (its operation state),
// because every step starts from a fresh read of the session.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-provider-types/mcp_tool.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo/agents/agent_error.hpp"
#include "zelvo/session/agent_event.hpp"
#include "zelvo/session/session.hpp"
#include "zelvo/session/turn_persistence.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo::agents {

// The turn's events; the turn persistence sends those that depend on stored state.
using session::AgentEvent;
using session::AgentEventSender;
using session::HistoryReplacedEvent;
using session::McpNotificationEvent;
using session::MessageEvent;
using session::MessageUsageEvent;
using session::UsageUpdateEvent;

// One stored change of the session; stored by the turn persistence.
using StepEffect = session::SessionWrite;

// What an operation returns when it acts: the changes to store and whether the turn ends once
// they are stored.
struct Step {
  std::vector<StepEffect> effects;
  bool stop = false;
};

// The turn's event sender, its cancellation token and its tracing span.
struct StepContext {
  AgentEventSender events;
  zelvo_common::CancellationToken cancel;
  tracing::SpanPtr span;
};

using ToolDefinition = zelvo_provider_types::mcp::Tool;

struct SystemPromptSection {
  std::string key;
  std::string text;
  bool operator==(const SystemPromptSection&) const = default;
};

// What all operations contribute to one model call, each list in operation order.
struct ModelCallContext {
  std::vector<ToolDefinition> tools;
  std::vector<SystemPromptSection> system_prompt_sections;
  std::vector<std::string> turn_notes;
};

// "/name arguments": the name up to the first space, the rest trimmed.
struct SlashCommand {
  std::string name;
  std::string arguments;
  bool operator==(const SlashCommand&) const = default;
};

using zelvo_provider_types::Message;
using zelvo_provider_types::MessageMetadata;
using session::Conversation;
using session::Session;
// A snapshot of the stored session, shared by whoever reads it rather than copied.
using SessionPtr = std::shared_ptr<const Session>;

class Operation {
 public:
  virtual ~Operation() = default;

  virtual std::string_view name() const = 0;

  // Stores `value` under operations[name][key] of `metadata`, creating what is missing.
  void save_state(MessageMetadata& metadata, std::string_view key, nlohmann::ordered_json value) const;
  // operations[name][key] of `metadata`, when present.
  std::optional<nlohmann::ordered_json> load_state(const MessageMetadata& metadata, std::string_view key) const;

  // Called after a cancelled turn; turns unfinished work into effects. Cannot fail.
  virtual boost::asio::awaitable<std::vector<StepEffect>> on_interrupt(const Session& session,
                                                                       const Conversation& conversation,
                                                                       const StepContext& ctx);
  virtual boost::asio::awaitable<AgentResult<std::optional<Step>>> handle_slash_command(
      const SlashCommand& command, const Session& session, const Conversation& conversation, const StepContext& ctx);
  virtual boost::asio::awaitable<AgentResult<std::vector<ToolDefinition>>> tools(const Session& session);
  virtual boost::asio::awaitable<AgentResult<std::vector<SystemPromptSection>>> system_prompt_sections(
      const Session& session, const Conversation& conversation);
  virtual boost::asio::awaitable<AgentResult<std::vector<std::string>>> turn_notes(const Session& session,
                                                                                   const Conversation& conversation);
  virtual boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session& session,
                                                                       const Conversation& conversation,
                                                                       const StepContext& ctx);
};

// The one operation that calls the model.
class ModelCallOperation : public Operation {
 public:
  // True when a model call is due now; failures inside count as false.
  virtual bool wants_model_call(const Conversation& conversation) const = 0;
  // May hand back a replacement snapshot for the rest of the step.
  virtual boost::asio::awaitable<AgentResult<std::optional<Session>>> prepare_model_call(const Session& session) = 0;
  // The same over shared snapshots: the snapshot for the rest of the step (`snapshot` itself when
  // there is no replacement). By default through `prepare_model_call`.
  virtual boost::asio::awaitable<AgentResult<SessionPtr>> prepare_shared_model_call(const SessionPtr& snapshot);
  virtual boost::asio::awaitable<AgentResult<std::optional<Step>>> run_model_call(const Session& session,
                                                                                 const Conversation& conversation,
                                                                                 const ModelCallContext& context,
                                                                                 const StepContext& ctx) = 0;
};

// `snapshot`, or the replacement a preparation handed back, shared.
SessionPtr replaced_snapshot(const SessionPtr& snapshot, std::optional<Session> replacement);

// The operation state of `operation` under `key` on `message`, when present.
std::optional<nlohmann::ordered_json> operation_state(const Message& message, std::string_view operation,
                                                      std::string_view key);
// Stores `value` under operations[operation][key] of `metadata`, creating what is missing.
void set_operation_state(MessageMetadata& metadata, std::string_view operation, std::string_view key,
                         nlohmann::ordered_json value);

}  // namespace zelvo::agents
