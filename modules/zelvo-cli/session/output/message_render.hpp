#pragma once

// Messages as the terminal shows them: the reply's text as it streams, each tool request as its
// header line, errors and notices on lines of their own; thinking only in debug mode.

#include <string_view>

#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo_cli::output {

// One streamed piece of a reply, printed as it comes.
void render_message_streaming(const Console& console, const zelvo_provider_types::Message& message, bool debug);
// A whole message, followed by a line break.
void render_message(const Console& console, const zelvo_provider_types::Message& message, bool debug);

// The first line of a tool request: a rule, then the tool's name and its extension (the part
// before "__"; "code_execution" shows as "Code Mode").
void print_tool_header(const Console& console, std::string_view full_name);

}  // namespace zelvo_cli::output
