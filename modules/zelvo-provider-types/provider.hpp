#pragma once

// The interface every model provider implements, with the default behaviour of each operation
// that has one. Providers are shared: several tasks call one provider at the same time through
// reference-counted handles, so every operation is const and an implementation keeps its own
// state behind locks.
//
// Asynchronous operations borrow the provider and their arguments until the returned awaitable
// completes. Await them directly (`co_await p.complete(...)`); when an awaitable is kept for
// later, keep the arguments alive with it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/mcp_tool.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_stream.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/model_info.hpp"
#include "zelvo-provider-types/provider_error.hpp"

namespace zelvo::config {
enum class ZelvoMode : std::uint8_t;
}

namespace zelvo_provider_types {

struct CanonicalModel;

// The retry settings the HTTP retry policy applies to a provider's calls.
struct ProviderRetryConfig {
  std::uint64_t max_retries = 3;
  std::uint64_t initial_interval_ms = 1000;
  double backoff_multiplier = 2.0;
  std::uint64_t max_interval_ms = 30000;
  bool no_retry_on_request_failed = false;  // true: RequestFailed is never retried
  bool operator==(const ProviderRetryConfig&) const = default;
};

// The thinking-effort option of a provider that manages the effort itself (an outside agent).
struct ThinkingEffortState {
  std::string config_id;            // the id of the agent's effort option
  std::vector<std::string> values;  // the values it offers
  std::optional<std::string> current;
  bool operator==(const ThinkingEffortState&) const = default;
};

// Notice of changes to a provider's own state, for front ends that show it.
class ProviderUpdates {
 public:
  virtual ~ProviderUpdates() = default;
  // Completes once the state has changed since the last call; false when the provider is gone.
  virtual boost::asio::awaitable<bool> changed() = 0;
};

// The canonical record of a supported model name, or null when the registry has none.
using CanonicalRecordLookup = std::function<const CanonicalModel*(std::string_view model_name)>;

// The recommended models among `supported`: a model with a canonical record stays only when it
// takes text input and (unless `include_without_tools`) calls tools; a model without a record
// stays. Dated models come first, newest first (equal dates in supported order), then the undated
// ones by name. When nothing stays, the supported list is returned as it is.
std::vector<std::string> select_recommended_models(std::span<const std::string> supported, bool include_without_tools,
                                                   const CanonicalRecordLookup& lookup);

// A user's answer to a tool confirmation, handed to a provider whose outside agent asked it: a
// kind byte (1 for a tool confirmation) and the permission exactly as the user gave it.
struct ProviderToolConfirmation {
  std::uint8_t kind = 1;
  Permission permission = Permission::AllowOnce;
  bool operator==(const ProviderToolConfirmation&) const = default;
};

template <class T>
using ProviderResult = boost::asio::awaitable<std::expected<T, ProviderError>>;

class Provider {
 public:
  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  virtual ~Provider() = default;

  // The provider's name; also the provider id of canonical-registry lookups.
  virtual std::string name() const = 0;
  // The provider-side session id, for providers that keep one.
  virtual std::optional<std::string> provider_session_id() const;
  virtual ProviderResult<void> load_session(std::string_view session_id) const;
  // One model call. The returned stream must not refer to the arguments: a provider that feeds
  // it from another task copies what that task needs.
  virtual ProviderResult<MessageStreamPtr> stream(const ModelConfig& model, std::string_view system_prompt,
                                                  std::span<const Message> messages,
                                                  std::span<const mcp::Tool> tools) const = 0;
  // One model call over `head` followed by `rest`, for callers that keep a long conversation
  // apart from the few messages of this call. By default `stream` over the two joined; a provider
  // that writes the messages out one by one can take them as they are, without the copy.
  virtual ProviderResult<MessageStreamPtr> stream_parts(const ModelConfig& model, std::string_view system_prompt,
                                                        std::span<const Message> head, std::span<const Message> rest,
                                                        std::span<const mcp::Tool> tools) const;
  // By default collects `stream` into one reply.
  virtual ProviderResult<ProviderReply> complete(const ModelConfig& model, std::string_view system_prompt,
                                                 std::span<const Message> messages,
                                                 std::span<const mcp::Tool> tools) const;
  // The configured limit when given, otherwise what the canonical registry knows, otherwise
  // kDefaultContextLimit.
  virtual boost::asio::awaitable<std::size_t> context_limit(std::string_view model_name,
                                                            std::optional<std::size_t> configured) const;
  virtual ProviderRetryConfig retry_config() const;
  virtual ProviderResult<std::vector<std::string>> fetch_supported_models() const;
  // The supported models, each described by the canonical registry.
  virtual ProviderResult<std::vector<ModelInfo>> fetch_model_infos() const;
  virtual ProviderResult<ModelInfo> model_info(std::string_view model_name) const;
  // True: the recommended models are the supported ones, unfiltered by the registry.
  virtual bool skips_canonical_filtering() const;
  // The supported models that take text and (unless `include_without_tools`) call tools, newest
  // first, by the canonical registry.
  virtual ProviderResult<std::vector<std::string>> fetch_recommended_models(bool include_without_tools) const;
  virtual ProviderResult<std::vector<ModelInfo>> fetch_recommended_model_infos(bool include_without_tools) const;
  virtual ProviderResult<std::optional<std::string>> map_to_canonical_model(std::string_view model_name) const;
  // True: the provider keeps the conversation on its own side, so callers refuse to start new
  // sessions with it or to switch its model.
  virtual bool manages_own_context() const;
  virtual bool runs_external_agent() const;
  // False: the model never receives the agent's own tools (so no structured final output).
  virtual bool receives_agent_tools() const;
  virtual ProviderResult<void> configure_oauth() const;
  // Called by the retry policy after an authentication failure.
  virtual ProviderResult<void> refresh_credentials() const;
  virtual ProviderResult<void> update_mode(std::string_view session_id, zelvo::config::ZelvoMode mode) const;
  virtual std::optional<ThinkingEffortState> thinking_effort_state() const;
  virtual std::shared_ptr<ProviderUpdates> subscribe_updates() const;
  // The requested effort by name ("off", "low", ..., "max", "xhigh"). The updated state when the
  // provider applied it itself; none when the effort is left to the model settings.
  virtual ProviderResult<std::optional<ThinkingEffortState>> set_thinking_effort(std::string_view effort) const;
  virtual ProviderResult<void> apply_model_selection(const ModelConfig& model) const;
  // False for providers that keep an outside process or session per agent session and release
  // it in `close_session`.
  virtual bool is_session_independent() const;
  virtual boost::asio::awaitable<void> close_session(std::string_view session_id) const;
  // False for providers whose outside agent asks the user about its own tool calls: answers are
  // offered to them first.
  virtual bool agent_handles_tool_confirmations() const;
  // Hands the answer to the provider's own pending question for the tool request, which it then
  // forgets; false when it has none.
  virtual boost::asio::awaitable<bool> resolve_tool_confirmation(std::string_view tool_request_id,
                                                                 ProviderToolConfirmation decision) const;
};

}  // namespace zelvo_provider_types
