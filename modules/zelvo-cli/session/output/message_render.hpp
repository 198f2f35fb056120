#pragma once

// Messages as the terminal shows them: each content item in its own form (text as Markdown, tool
// requests and results, thinking, action-required lines, notices, errors), whole or piece by
// piece while a reply streams in. Only what the user may see is printed.

#include <optional>
#include <string>
#include <utility>

#include "zelvo-cli/session/output/console.hpp"
#include "zelvo-cli/session/output/streaming_buffer.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo_cli::output {

// A whole message; `debug` reaches the tool printers.
void render_message(const Console& console, const zelvo_provider_types::Message& message, bool debug);

// One streamed message of a reply: text goes through the reply's buffer, which holds back what
// cannot be shown yet (the caller flushes it); `thinking_open` is kept across the reply's
// messages while thinking text streams under its header.
void render_message_streaming(const Console& console, const zelvo_provider_types::Message& message,
                              StreamingBuffer& buffer, bool& thinking_open, bool debug);

// Prints what the buffer holds (as Markdown in the current theme) and empties it.
void flush_streaming_buffer(StreamingBuffer& buffer);

// "Warning: Response reached the model's output-token limit and may be incomplete." in yellow.
void print_output_limit_warning(const Console& console);

// The "warning:" line of a credits notification, and its top-up address when it has one.
void print_credits_warning(const Console& console, const zelvo_provider_types::SystemNotificationContent& notification);

// The texts of the message's display copy joined, with its role; none when only white space.
std::optional<std::pair<std::string, zelvo_provider_types::Role>> message_visible_text(
    const zelvo_provider_types::Message& message);

}  // namespace zelvo_cli::output
