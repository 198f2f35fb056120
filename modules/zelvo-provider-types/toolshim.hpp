#pragma once

// The tool-call shim for models that cannot call tools natively: it reads the tool calls a reply
// writes as text (marker sections, then bare JSON objects, then, when neither gives a call, a
// second model that interprets the text), appends them to the reply as tool requests and removes
// the tool-call text.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/mcp_tool.hpp"
#include "zelvo-provider-types/mcp_types.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo-provider-types/toolshim_interpreter.hpp"

namespace zelvo_provider_types {

// A second model that rewrites a reply's text as structured tool calls.
class ToolshimInterpreter {
 public:
  virtual ~ToolshimInterpreter() = default;
  // Borrows its arguments until the returned awaitable completes.
  virtual ProviderResult<std::vector<mcp::CallToolRequestParams>> interpret(
      std::string_view reply_text, const std::vector<mcp::Tool>& tools) const = 0;
};

using ToolshimInterpreterPtr = std::shared_ptr<const ToolshimInterpreter>;
// Builds the interpreter of a backend for one reply, or says why it cannot.
using ToolshimInterpreterFactory = std::function<std::expected<ToolshimInterpreterPtr, ProviderError>(ToolshimBackend)>;

// The text without marker sections (an unclosed one runs to the end), the remaining marker
// tokens each replaced by a space, trimmed.
std::string toolshim_strip_text_markers(std::string_view text);

// Every text item stripped of markers; text items left blank are removed.
Message toolshim_strip_markers(Message message);

// Text items holding a marker, "using tool:" (any case) or both "\"name\"" and "\"arguments\""
// are stripped of markers and emptied when a call hint remains; when any item was touched, blank
// text items are removed.
Message toolshim_clean_tool_text(Message message);

// Text items holding a call hint are emptied, then every blank text item is removed. Markers
// stay.
Message toolshim_drop_tool_call_text(Message message);

// One tool request (with a new random UUID as id) appended per call; calls named "noop" skipped.
Message toolshim_add_tool_requests(Message message, const std::vector<mcp::CallToolRequestParams>& calls);

// The reply with the tool calls its text holds as tool requests. The backend's interpreter is
// built first, for every reply; a failure to choose or build it, or of its call, is returned, and
// the caller decides what to keep. Without tools or without text the reply comes back unchanged.
boost::asio::awaitable<std::expected<Message, ProviderError>> toolshim_augment(
    Message reply, std::vector<mcp::Tool> tools, ToolshimInterpreterFactory interpreters);

}  // namespace zelvo_provider_types
