#pragma once

// The tool shim as the model call uses it, for models whose settings switch `toolshim` on. The
// request half sends such a model no tools: it describes them in the system prompt, asks for
// each call as a JSON object and writes earlier tool traffic as text. The response half turns
// the calls in the finished reply into tool requests and never fails: whatever goes wrong, the
// reply goes on with its tool-call markup removed.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_stream.hpp"
#include "zelvo-provider-types/model_config.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo-provider-types/toolshim.hpp"
#include "zelvo/agents/machine/operation.hpp"

namespace zelvo::agents {

// What a shimmed request sends: the tools for the provider, the tools kept back for reading the
// reply, and the system prompt.
struct ShimRequest {
  std::vector<ToolDefinition> tools;
  std::vector<ToolDefinition> shim_tools;
  std::string system_prompt;
};

// Unchanged with `toolshim` off; otherwise no provider tools, every tool a shim tool and the tool
// descriptions with the JSON-call instructions after the system prompt.
ShimRequest prepare_toolshim_request(std::vector<ToolDefinition> tools, std::string system_prompt,
                                     const zelvo_provider_types::ModelConfig& model);

// The messages with their tool requests and responses written as text ("Using tool: ...",
// "Tool result:\n...", "Tool error: ...", "Tool request failed"); a rewritten message loses its id
// and metadata, others are copied whole.
std::vector<Message> toolshim_messages(std::vector<Message> messages);

// The interpreters the response half asks when the reply's text holds no readable call. The
// Ollama one needs the HTTP client and the local one the local inference engine; the program
// installs them here once it has those. Until then the backend's settings are still checked
// and the call itself fails, so the reply goes on without interpreted calls.
void install_toolshim_interpreters(zelvo_provider_types::ToolshimInterpreterFactory factory);
// The installed factory, or the default one described above.
zelvo_provider_types::ToolshimInterpreterFactory toolshim_interpreters();

// The reply with the tool calls its text holds as tool requests. On any failure logs
// "Toolshim augmentation failed, skipping tool augmentation: <error>" and returns the reply with
// its tool-call text cleaned out.
boost::asio::awaitable<Message> augment_with_tool_shim(Message reply, std::vector<ToolDefinition> shim_tools);

// The one-shot model call of the apps extension: `complete` with the shimmed request inside the
// session's scope, the reply augmented when `toolshim` is on; "LLM call failed: <error>" when the
// call fails.
boost::asio::awaitable<std::expected<zelvo_provider_types::ProviderReply, std::string>> complete_with_tool_shim(
    const zelvo_provider_types::Provider& provider, zelvo_provider_types::ModelConfig model, std::string session_id,
    std::string system_prompt, std::vector<Message> messages, std::vector<ToolDefinition> tools);

}  // namespace zelvo::agents
