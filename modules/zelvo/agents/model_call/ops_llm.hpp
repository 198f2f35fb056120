#pragma once

// The "llm" operation: the reply machine's model call. One step of it prepares the request,
// resumes the provider-side session when the newest reply came from the same provider, streams
// the reply (each message goes to the front end as it arrives, stamped with who produced it),
// calls again when the reply came back empty, turns a provider failure into a message for the
// user, and hands everything over as the step's effects: the request's extra messages, the
// newest usage report of each provider call, then the reply.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message_stream.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/agents/model_call/inference_preparation.hpp"
#include "zelvo-provider-types/conversation_fixup.hpp"
#include "zelvo/agents/model_call/llm_provider.hpp"

namespace zelvo::agents {

inline constexpr std::string_view kEmptyResponseText =
    "The model returned an empty response. Please resend your message to continue.";
inline constexpr int kEmptyReplyRetries = 3;

// The messages of the conversation that go to the model: the agent-visible ones as the agent
// sees them; before the kickoff tail, tool requests that were never answered are left out;
// messages left without content are dropped unless `keep_empty`.
std::vector<Message> provider_view(std::span<const Message> conversation, std::span<const Message> tail,
                                   bool keep_empty);

// The messages of a model call: `head`, a prefix of the conversation that goes to the model as
// it stands (and so is lent, not copied), followed by `rest`, the view of the other messages and
// the call's extra messages, repaired. Together they are the view of the whole conversation with
// the extra messages after it, repaired and merged.
struct CallMessages {
  std::span<const Message> head;
  std::vector<Message> rest;
};
// `known`, when given, is the scan of `conversation` for repair with
// `zelvo_provider_types::goes_to_model_whole` (as a kept snapshot carries it).
CallMessages call_messages(std::span<const Message> conversation, std::span<const Message> tail,
                           std::span<const Message> extra, const zelvo_provider_types::RepairScan* known = nullptr);

// A call is due when the conversation ends (for the model) with a user message or tool responses.
bool model_call_due(std::span<const Message> conversation, std::span<const Message> tail);

// The provider-side session id of the newest reply, when that reply came from `provider`.
std::optional<std::string> find_resumable_session_id(std::span<const Message> conversation,
                                                     std::string_view provider);

// "ops_<operation>: <client_log>" for each operation-state "client_log" text in the tail, once each.
std::vector<std::string> collect_operation_logs(std::span<const Message> tail);

// True when every item is blank text or blank unsigned thinking (so also without items).
bool is_blank_reply(const Message& message);

// True when the last message holds tool responses and all of them succeeded.
bool answers_tool_results(std::span<const Message> conversation);

// The usage record of a reply as the session stores it.
session::InferenceUsage inference_usage_of(const zelvo_provider_types::ProviderUsage& usage);

class InferenceOperation final : public ModelCallOperation {
 public:
  // `provider` is the session's provider; every call goes through an LlmProvider around it.
  // Without a preparation the default one is used.
  InferenceOperation(zelvo_provider_types::ModelConfig model_settings,
                     std::shared_ptr<zelvo_provider_types::Provider> provider,
                     std::shared_ptr<InferencePreparation> preparation = nullptr);

  std::string_view name() const override { return "llm"; }

  // What a cancelled call had already received.
  boost::asio::awaitable<std::vector<StepEffect>> on_interrupt(const Session& session, const Conversation& conversation,
                                                               const StepContext& ctx) override;

  bool wants_model_call(const Conversation& conversation) const override;
  boost::asio::awaitable<AgentResult<std::optional<Session>>> prepare_model_call(const Session& session) override;
  boost::asio::awaitable<AgentResult<SessionPtr>> prepare_shared_model_call(const SessionPtr& snapshot) override;
  boost::asio::awaitable<AgentResult<std::optional<Step>>> run_model_call(const Session& session,
                                                                         const Conversation& conversation,
                                                                         const ModelCallContext& context,
                                                                         const StepContext& ctx) override;

  const std::shared_ptr<LlmProvider>& provider() const { return provider_; }

 private:
  // What the current call has produced and the machine has not taken yet.
  struct PendingReply {
    std::vector<Message> reply_messages;
    std::vector<zelvo_provider_types::ProviderUsage> usage_records;
    std::vector<Message> request_messages;
  };

  void record_reply_message(Message message, const StepContext& ctx);
  void handle_provider_error(const zelvo_provider_types::ProviderError& error, const tracing::SpanPtr& span,
                             std::vector<std::string>& operation_logs, const StepContext& ctx);
  void take_message(Message message, std::set<std::string, std::less<>>& seen_requests,
                    std::vector<std::string>& operation_logs, const StepContext& ctx);
  std::vector<StepEffect> drain_pending_reply();

  zelvo_provider_types::ModelConfig model_settings_;
  std::shared_ptr<LlmProvider> provider_;
  std::shared_ptr<InferencePreparation> preparation_;
  std::mutex mutex_;
  PendingReply pending_;
};

}  // namespace zelvo::agents
