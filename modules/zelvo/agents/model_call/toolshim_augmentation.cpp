/*
 * Lets a model that is sent no tools still use them through plain text. prepare_toolshim_request
 * moves the tools into the system prompt and keeps them in shim_tools; augment_with_tool_shim
 * later needs that same list to turn the reply's text into tool requests. complete_with_tool_shim
 * runs both halves around one provider call, sending the messages just as it gets them, so
 * toolshim_messages is a separate step for callers. The interpreter factory is the one piece of
 * shared state, guarded by a mutex and read once for each augmentation.
 */
#include "zelvo/agents/model_call/toolshim_augmentation.hpp"

#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/message_json.hpp"
#include "zelvo/agents/model_call/log_targets.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kShimInstructions =
    "Break down your task into smaller steps and do one step and tool call at a time. Do not try to use multiple "
    "tools at once. If you want to use a tool, tell the user what tool to use by specifying the tool in this JSON "
    "format\n{\n  \"name\": \"tool_name\",\n  \"arguments\": {\n    \"parameter1\": \"value1\",\n    \"parameter2\": "
    "\"value2\"\n }\n}. After you get the tool result back, consider the result and then proceed to do the next step "
    "and tool call if required.";

// Gives one block per tool, each closed by a blank line; an empty list gives an empty string. A
// description "Runs it" is written as Some("Runs it") and a missing one as None.
std::string tool_descriptions(const std::vector<ToolDefinition>& tools) {
  std::string out;
  for (const auto& tool : tools) {
    out += "Tool Name: " + tool.name + "\nSchema: " + zelvo_common::to_compact_text(tool.input_schema) +
           "\nDescription: " + (tool.description ? "Some(" + zelvo_common::debug_quoted(*tool.description) + ")" : "None") +
           "\n\n";
  }
  return out;
}

// Sets `rewritten` to true but never back to false, so toolshim_messages can pass one flag over
// all items of a message and learn whether at least one changed.
pt::MessageContent text_of_tool_item(const pt::MessageContent& item, bool& rewritten) {
  if (const auto* request = std::get_if<pt::ToolRequest>(&item)) {
    rewritten = true;
    if (!request->tool_call) return pt::text_item("Tool request failed");
    const auto& call = *request->tool_call;
    // Uses the same JSON shape that kShimInstructions asks for, so earlier calls read like the
    // calls the model is told to write. A call without arguments shows "arguments": null.
    return pt::text_item("Using tool: " + call.name + "\n{\n  \"name\": \"" + call.name + "\",\n  \"arguments\": " +
                         zelvo_common::to_pretty_text(call.arguments ? *call.arguments : Json(nullptr)) + "\n}");
  }
  if (const auto* response = std::get_if<pt::ToolResponse>(&item)) {
    rewritten = true;
    if (!response->tool_result) return pt::text_item("Tool error: " + pt::tool_error_text(response->tool_result.error()));
    std::string text = "Tool result:\n";
    // The text already holds its heading, so emptiness can't tell whether a newline is due; this
    // flag does. Parts "a", image, "b" give "Tool result:\na\nb", and a result with no text part
    // leaves the heading alone.
    bool first = true;
    for (const auto& content : response->tool_result->content) {
      const auto* part = std::get_if<pt::mcp::TextContent>(&content);
      if (part == nullptr) continue;
      if (!first) text += '\n';
      text += part->text;
      first = false;
    }
    return pt::text_item(std::move(text));
  }
  return item;
}

// Interpreters that check their backend's settings but cannot reach a model yet.
class UnconnectedInterpreter final : public pt::ToolshimInterpreter {
 public:
  explicit UnconnectedInterpreter(std::string what) : what_(std::move(what)) {}
  pt::ProviderResult<std::vector<pt::mcp::CallToolRequestParams>> interpret(
      std::string_view, const std::vector<pt::mcp::Tool>&) const override {
    // The co_return makes this a coroutine, so the error arrives through the awaited result like
    // that of a connected interpreter.
    co_return std::unexpected(pt::ProviderError::not_implemented(what_ + " tool-call interpreter is not connected"));
  }

 private:
  std::string what_;
};

// Settings are checked first, so a bad setting is reported as itself and not as an unconnected
// interpreter.
std::expected<pt::ToolshimInterpreterPtr, pt::ProviderError> default_interpreter(pt::ToolshimBackend backend) {
  if (backend == pt::ToolshimBackend::Local) {
    auto local = pt::local_interpreter();
    if (!local) return std::unexpected(std::move(local.error()));
    return std::make_shared<UnconnectedInterpreter>("the local (" + local->model + ")");
  }
  auto base_url = pt::toolshim_ollama_base_url(config::Config::global());
  if (!base_url) return std::unexpected(std::move(base_url.error()));
  return std::make_shared<UnconnectedInterpreter>("the Ollama (" + *base_url + ")");
}

// Guards installed_interpreters, which may be replaced while replies are being augmented.
std::mutex interpreters_mutex;
pt::ToolshimInterpreterFactory installed_interpreters;

}  // namespace

ShimRequest prepare_toolshim_request(std::vector<ToolDefinition> tools, std::string system_prompt,
                                     const pt::ModelConfig& model) {
  if (!model.toolshim) return ShimRequest{std::move(tools), {}, std::move(system_prompt)};
  // The descriptions must be built before the next statement moves `tools` away.
  auto prompt = system_prompt + "\n\n" + tool_descriptions(tools) + "\n\n" + std::string(kShimInstructions);
  return ShimRequest{{}, std::move(tools), std::move(prompt)};
}

std::vector<Message> toolshim_messages(std::vector<Message> messages) {
  for (auto& message : messages) {
    bool rewritten = false;
    std::vector<pt::MessageContent> content;
    content.reserve(message.content.size());
    for (const auto& item : message.content) content.push_back(text_of_tool_item(item, rewritten));
    // The copied items are dropped here and the message stays as it was, id and metadata included.
    if (!rewritten) continue;
    Message plain;
    plain.role = message.role;
    plain.created = message.created;
    plain.content = std::move(content);
    message = std::move(plain);
  }
  return messages;
}

// Installing an empty factory brings the default one back, since toolshim_interpreters tests for
// that.
void install_toolshim_interpreters(pt::ToolshimInterpreterFactory factory) {
  std::lock_guard lock(interpreters_mutex);
  installed_interpreters = std::move(factory);
}

// Returns a copy made under the lock, so the factory runs without the mutex held and a later
// install doesn't disturb an augmentation that already has its copy.
pt::ToolshimInterpreterFactory toolshim_interpreters() {
  std::lock_guard lock(interpreters_mutex);
  if (installed_interpreters) return installed_interpreters;
  return default_interpreter;
}

boost::asio::awaitable<Message> augment_with_tool_shim(Message reply, std::vector<ToolDefinition> shim_tools) {
  // `reply` is passed without a move because the failure path below still needs it whole.
  auto augmented = co_await pt::toolshim_augment(reply, std::move(shim_tools), toolshim_interpreters());
  if (augmented) co_return std::move(*augmented);
  reply_parts_log()->warn("Toolshim augmentation failed, skipping tool augmentation: {}", augmented.error().to_string());
  co_return pt::toolshim_clean_tool_text(std::move(reply));
}

// `provider` is held by reference across the awaits, so the caller must keep it alive until this
// coroutine ends.
boost::asio::awaitable<std::expected<pt::ProviderReply, std::string>> complete_with_tool_shim(
    const pt::Provider& provider, pt::ModelConfig model, std::string session_id, std::string system_prompt,
    std::vector<Message> messages, std::vector<ToolDefinition> tools) {
  auto request = prepare_toolshim_request(std::move(tools), std::move(system_prompt), model);
  auto reply = co_await zelvo_common::session_context_scope(
      std::optional<std::string>(std::move(session_id)),
      provider.complete(model, request.system_prompt, messages, request.tools));
  if (!reply) co_return std::unexpected("LLM call failed: " + reply.error().to_string());
  // Only the message is replaced; the rest of the provider's reply stays. A failed augmentation
  // still gives a message, so from here on the call counts as a success.
  if (model.toolshim) reply->message = co_await augment_with_tool_shim(std::move(reply->message), std::move(request.shim_tools));
  co_return std::move(*reply);
}

}  // namespace zelvo::agents
