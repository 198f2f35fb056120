#pragma once

// What happens before each model call: the session snapshot is refreshed (with a new extension
// lease), and the operations' contributions become the request: the tools the model may call, the
// system prompt, and a turn-context message that tells the model the time and the working
// directory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo/agents/extension_lease.hpp"
#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/agents/tool_inspection.hpp"

namespace zelvo::agents {

// One model call's request.
struct ModelRequest {
  std::string system_prompt;
  std::vector<ToolDefinition> tools;  // in the order the model sees them
  // Appended after the conversation for this call only, and stored with its reply.
  std::vector<Message> extra_messages;
};

class InferencePreparation {
 public:
  virtual ~InferencePreparation() = default;
  // A replacement for the snapshot, when the preparation has a fresher one.
  virtual boost::asio::awaitable<AgentResult<std::optional<Session>>> prepare_session(const Session& session) = 0;
  // The same over shared snapshots: the snapshot for the rest of the step. By default through
  // `prepare_session`.
  virtual boost::asio::awaitable<AgentResult<SessionPtr>> prepare_shared_session(const SessionPtr& snapshot);
  virtual boost::asio::awaitable<AgentResult<ModelRequest>> prepare_request(const Session& session,
                                                                            const Conversation& conversation,
                                                                            const ModelCallContext& context) = 0;
};

// No replacement snapshot; the sections' texts joined by blank lines as the system prompt, the
// context's tools as they are, nothing extra.
class DefaultInferencePreparation final : public InferencePreparation {
 public:
  boost::asio::awaitable<AgentResult<std::optional<Session>>> prepare_session(const Session& session) override;
  boost::asio::awaitable<AgentResult<ModelRequest>> prepare_request(const Session& session,
                                                                    const Conversation& conversation,
                                                                    const ModelCallContext& context) override;
};

// Below this context limit (tokens) the turn-context message is left out.
inline constexpr std::size_t kTurnContextMinContextLimit = 32000;

// The agent's preparation: reloads the session, renews its extension lease, lets the permission
// inspector see the offered tools in smart-approve mode, filters and orders the tools, builds the
// system prompt and adds the turn-context message when it changed.
class AgentInferencePreparation final : public InferencePreparation {
 public:
  struct Options {
    // The session store, the session's extension manager and the lease slot that tool execution
    // reads too.
    OperationLeaseSource lease;
    std::shared_ptr<ToolInspectionChain> inspectors;
    std::size_t model_context_limit = 0;
  };

  explicit AgentInferencePreparation(Options options) : options_(std::move(options)) {}

  boost::asio::awaitable<AgentResult<std::optional<Session>>> prepare_session(const Session& session) override;
  boost::asio::awaitable<AgentResult<SessionPtr>> prepare_shared_session(const SessionPtr& snapshot) override;
  boost::asio::awaitable<AgentResult<ModelRequest>> prepare_request(const Session& session,
                                                                    const Conversation& conversation,
                                                                    const ModelCallContext& context) override;

 private:
  // The stored session, with its conversation when asked (shared with the store's snapshot),
  // after the lease is renewed for it.
  boost::asio::awaitable<AgentResult<SessionPtr>> reload(std::string session_id, bool with_conversation);

  Options options_;
};

// Whether a tool stays offered while the code-execution extension runs: the final-output tool of
// a recipe, the tools of platform extensions that keep theirs offered directly, and app tools
// (a "_meta" "ui" "resourceUri" text).
bool offered_in_code_mode(const ToolDefinition& tool);

// The tools the model is offered: in code mode only those `offered_in_code_mode`, only those
// visible to the model, sorted by name byte-wise (stable).
std::vector<ToolDefinition> model_call_tools(std::vector<ToolDefinition> tools, bool code_mode);

// The current UTC hour for the system prompt: "%Y-%m-%d %H:00 +00:00".
std::string system_prompt_hour(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "<tag>" + the content with "&", "<" and ">" escaped + "</tag>".
std::string turn_context_element(std::string_view tag, std::string_view content);

// The hidden user message "<turn-context>" with the minute of `unix_seconds` in local time, the
// working directory (both escaped) and the non-blank context texts; none when the block is
// switched off on this thread, or when `small_context` is set and the context limit is below
// kTurnContextMinContextLimit.
std::optional<Message> build_turn_context_message(const std::filesystem::path& working_dir, std::int64_t unix_seconds,
                                                  const std::vector<std::string>& context_texts,
                                                  std::uint64_t context_limit, bool small_context);

}  // namespace zelvo::agents
