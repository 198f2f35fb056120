#pragma once

// The pieces of the tool-call interpreters that a second model uses to rewrite a reply as
// structured tool calls: the prompts, the structured-output schema, the reading of an
// interpreter's answer and the choice of the interpreter model.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo-provider-types/provider_error.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo_provider_types {

// The prompt sent to the Ollama interpreter. Its JSON examples keep their doubled braces: the
// interpreter models were tuned on exactly this text.
const std::string& toolshim_ollama_prompt();
// The same prompt with the leading spaces of every line doubled, for the local interpreter.
const std::string& toolshim_local_prompt();

// The one user message an interpreter receives: the prompt, "\nRequest: ", the reply, "\n\n".
std::string toolshim_interpreter_request_text(std::string_view prompt, std::string_view reply_text);

// The "format" member of the Ollama request: an object with a "tool_calls" array of
// {"name", "arguments"} objects.
mcp::Json toolshim_structured_output_schema();

// The tool calls in an interpreter's answer ({"message": {"content": "<JSON text>"}}); an answer
// that does not hold them gives none. The names are not checked against any tool list.
std::vector<mcp::CallToolRequestParams> parse_toolshim_tool_calls(const mcp::Json& answer);

// The Ollama interpreter's model: ZELVO_TOOLSHIM_OLLAMA_MODEL exactly as set, read afresh on
// every call, else "mistral-nemo".
std::string toolshim_ollama_model_name();

// The Ollama server's base URL from the OLLAMA_HOST text ("localhost" when absent): "http://"
// is put before a host without a scheme, and port 11434 is added unless the text gives a port,
// names a default port or asks for https. "localhost" gives "http://localhost:11434/".
std::expected<std::string, ProviderError> toolshim_ollama_base_url(std::string_view host);
// The same with OLLAMA_HOST read from the configuration (unreadable counts as absent).
std::expected<std::string, ProviderError> toolshim_ollama_base_url(const zelvo::config::Config& config);

// The chat endpoint under an Ollama base URL.
std::string toolshim_ollama_chat_url(std::string_view base_url);

// Where the interpreter runs: an Ollama server, or this program's local inference engine.
enum class ToolshimBackend { Ollama, Local };

// ZELVO_TOOLSHIM_BACKEND from the process environment, trimmed and lower-cased: unset, not
// UTF-8, empty or "ollama" give Ollama; "local", "llama.cpp" and "llama_cpp" give Local; anything
// else fails with RequestFailed "Invalid ZELVO_TOOLSHIM_BACKEND value '<value>'. Expected one of:
// ollama, local, llama.cpp".
std::expected<ToolshimBackend, ProviderError> toolshim_backend();

struct LocalInterpreter {
  std::string model;
};

// The local interpreter, its model from ZELVO_TOOLSHIM_MODEL or else the LOCAL_LLM_MODEL setting.
std::expected<LocalInterpreter, ProviderError> local_interpreter(const zelvo::config::Config& config);
std::expected<LocalInterpreter, ProviderError> local_interpreter();

}  // namespace zelvo_provider_types
