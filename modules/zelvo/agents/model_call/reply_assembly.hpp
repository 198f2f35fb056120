#pragma once

// Turns the raw stream of one model call into the reply stream the inference step reads. A
// stream that fails before its first item is opened again after a back-off (unless the provider
// keeps its own context). Then, with the model's `toolshim` off, every item passes through at
// once and the id-less assistant chunks of one text or thinking run share one message id; with
// it on, the whole reply is gathered into one message, which the tool shim reads for tool calls
// before it is handed on as the only item. Usage records get the call's timing, and the call's
// span gets the usage figures and, when content may be captured, the finished reply.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_stream.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/agents/machine/operation.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo::agents {

// One item of a reply stream: a part of the reply (or the whole of it) with its usage, or a
// failure, after which the stream ends.
using ReplyItem = zelvo_provider_types::MessageStreamItem;

// Everything a model call was made with; the reply stream owns it.
struct ModelCallRequest {
  std::shared_ptr<const zelvo_provider_types::Provider> provider;
  zelvo_provider_types::ModelConfig model;
  std::string session_id;  // the scope of a re-opened call; empty for none
  std::string system_prompt;
  // The call's messages are `head` followed by `messages`. `head` is borrowed from a caller that
  // keeps it alive until the stream ends, so that a long conversation goes to the provider
  // without a copy.
  std::vector<Message> messages;
  std::span<const Message> head;
  std::vector<ToolDefinition> provider_tools;
  std::vector<ToolDefinition> shim_tools;  // what the tool shim may call
  std::chrono::steady_clock::time_point start;
  bool capture_content = false;
  tracing::SpanPtr span;  // the model call's span

  // Every message of the call in one list: `messages` itself, or `head` when nothing follows it,
  // or else the two joined into `joined`.
  std::span<const Message> all_messages(std::vector<Message>& joined) const;
};

// The provider's `stream` for the request, called inside the request's session scope so that the
// provider and its request log see the session.
zelvo_provider_types::ProviderResult<zelvo_provider_types::MessageStreamPtr> open_provider_stream(
    const ModelCallRequest& request);

// The reply stream over an opened provider stream. Nothing happens until it is read; dropping it
// drops the provider stream and everything buffered.
zelvo_provider_types::MessageStreamPtr assemble_reply(ModelCallRequest request,
                                                      zelvo_provider_types::MessageStreamPtr opened);

// A stream of the one failure.
zelvo_provider_types::MessageStreamPtr error_reply_stream(zelvo_provider_types::ProviderError error);

// Sets the unset timings of `usage`: time to the first token when it is known, and the time
// until `now`, both in whole milliseconds from `start`.
void fill_usage_timing(zelvo_provider_types::ProviderUsage& usage, std::chrono::steady_clock::time_point start,
                       std::optional<std::chrono::steady_clock::time_point> first_token,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// "gen_ai.output.messages" of a finished reply: a one-element array of its telemetry form with
// "finish_reason" "tool_call" when it requests a tool, else "stop".
std::string output_messages_attribute(const Message& message);

// A RequestFailed whose text names a 4xx status and a model gets the provider's recommended
// models appended ("<text>. Available models for this provider: a, b"); every other error, and
// this one when the provider names none or cannot be asked, comes back unchanged.
boost::asio::awaitable<zelvo_provider_types::ProviderError> apply_model_list_hint(
    zelvo_provider_types::ProviderError error, const zelvo_provider_types::Provider& provider, bool toolshim);

}  // namespace zelvo::agents
