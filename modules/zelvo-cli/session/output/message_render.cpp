/*
 * Prints a message's content items in order, either as a whole or as one part of a streamed reply.
 * Both renderers pass over a message the user may not see, work on a copy with adjacent text
 * merged, and handle text and thinking themselves while a shared dispatcher prints the other
 * kinds. In a stream, text goes through the caller's buffer, so held text has to be flushed before
 * other output is written or it would come out after it; spinner updates are the exception. The
 * buffer and the open-thinking flag belong to the caller and must live as long as the reply.
 */
#include "zelvo-cli/session/output/message_render.hpp"

#include <string>
#include <string_view>

#include "zelvo-cli/session/output/markdown_print.hpp"
#include "zelvo-cli/session/output/output_settings.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-cli/session/output/tool_render.hpp"
#include "zelvo-cli/session/output/thinking.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/config/config.hpp"

#include <unistd.h>

namespace zelvo_cli::output {

namespace pt = zelvo_provider_types;

namespace {

constexpr Style kThinkingHeader{Color::None, false, true, true};

// isatty gives 0 for a pipe, a file or a closed descriptor, so all of those count as no terminal.
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// Asked again for each non-empty thinking item. The answer is no whenever standard output is
// redirected, whatever the configuration says.
bool thinking_shown() { return should_show_thinking(stdout_is_terminal(), zelvo::config::Config::global()); }

void print_thinking_header(const Console& console) {
  write_stdout("\n" + console.out_paint("Thinking:", kThinkingHeader) + "\n");
}

void print_action_required(const pt::ActionRequired& action) {
  std::string line = std::visit(
      [](const auto& data) -> std::string {
        using T = std::decay_t<decltype(data)>;
        // The branches read members that differ between the types, so the choice has to be made at
        // compile time. The last branch takes every type not named before it: a new alternative
        // with an id would compile and be labelled a confirmation response.
        if constexpr (std::is_same_v<T, pt::ToolConfirmationData>)
          return "action_required(tool_confirmation): " + data.tool_name;
        else if constexpr (std::is_same_v<T, pt::ElicitationData>)
          return "action_required(elicitation): " + data.message;
        else if constexpr (std::is_same_v<T, pt::ElicitationResponseData>)
          return "action_required(elicitation_response): " + data.id;
        else
          return "action_required(tool_confirmation_response): " + data.id;
      },
      action.data);
  write_stdout(line + "\n");
}

void print_error_item(const Console& console, const pt::ErrorContent& error) {
  hide_thinking();
  write_stdout("\n" + console.out_paint("error:", Style{Color::Red, true}) + " " + error.message + "\n");
}

void print_notification(const Console& console, const pt::SystemNotificationContent& notification) {
  switch (notification.notification_type) {
    case pt::SystemNotificationType::ThinkingMessage:
    case pt::SystemNotificationType::ProgressMessage:
      // These two kinds exist only as the indicator's text. With redirected output nothing is
      // printed and the message is dropped.
      if (stdout_is_terminal()) {
        show_thinking();
        set_indicator_message(notification.msg);
      }
      return;
    case pt::SystemNotificationType::InlineMessage:
      hide_thinking();
      // The two bytes are the UTF-8 form of the middle dot, U+00B7.
      write_stdout("\n" + console.out_paint("\xC2\xB7", kDim) + " " + notification.msg + "\n");
      return;
    case pt::SystemNotificationType::CreditsExhausted:
      print_credits_warning(console, notification);
      return;
  }
}

// Tells the streaming renderer which items print no line of their own. Flushing for them would
// force out text the buffer is still holding back, perhaps in the middle of a Markdown construct.
bool is_spinner_notification(const pt::MessageContent& item) {
  const auto* notification = std::get_if<pt::SystemNotificationContent>(&item);
  return notification != nullptr && (notification->notification_type == pt::SystemNotificationType::ThinkingMessage ||
                                     notification->notification_type == pt::SystemNotificationType::ProgressMessage);
}

// The kinds both renderers print alike; text and thinking are theirs.
void print_item(const Console& console, const pt::MessageContent& item, Theme theme, bool debug) {
  if (const auto* image = std::get_if<pt::ImageContent>(&item)) {
    write_stdout("Image: [data: " + image->data + ", type: " + image->mime_type + "]\n");
  } else if (std::holds_alternative<pt::DocumentContent>(item) ||
             std::holds_alternative<pt::ToolConfirmationRequest>(item)) {
    // Written to standard error so that the warning stays out of redirected message text. An item
    // that matches no branch of this chain prints nothing at all.
    write_stderr("WARNING: Message content type could not be rendered\n");
  } else if (const auto* request = std::get_if<pt::ToolRequest>(&item)) {
    render_tool_request(*request, theme, debug);
  } else if (const auto* response = std::get_if<pt::ToolResponse>(&item)) {
    render_tool_response(*response, debug);
  } else if (const auto* action = std::get_if<pt::ActionRequired>(&item)) {
    print_action_required(*action);
  } else if (std::holds_alternative<pt::RedactedThinkingContent>(item)) {
    // There is no check of the thinking setting here, so the notice appears even when thinking
    // text is hidden.
    print_thinking_header(console);
    print_markdown("Thinking was redacted", theme);
  } else if (const auto* notification = std::get_if<pt::SystemNotificationContent>(&item)) {
    print_notification(console, *notification);
  } else if (const auto* error = std::get_if<pt::ErrorContent>(&item)) {
    print_error_item(console, *error);
  }
}

// The flag counts on assistant messages only; on any other role it is ignored.
bool ends_at_output_limit(const pt::Message& message) {
  return message.role == pt::Role::Assistant && message.metadata.output_token_limit_reached;
}

}  // namespace

void render_message(const Console& console, const pt::Message& message, bool debug) {
  if (!message.metadata.user_visible) return;
  // Merging first lets a table or code fence that was split over two neighbouring text items reach
  // the Markdown printer in one piece.
  const auto copy = pt::merge_adjacent_text(message);
  const Theme theme = this_thread_output_settings().current_theme();
  for (const auto& item : copy.content) {
    if (const auto* text = std::get_if<pt::TextContent>(&item)) {
      print_markdown(text->text, theme);
    } else if (const auto* thinking = std::get_if<pt::ThinkingContent>(&item)) {
      if (thinking->thinking.empty() || !thinking_shown()) continue;
      print_thinking_header(console);
      print_markdown(thinking->thinking, theme);
    } else {
      print_item(console, item, theme, debug);
    }
  }
  if (ends_at_output_limit(copy)) print_output_limit_warning(console);
}

void flush_streaming_buffer(StreamingBuffer& buffer) {
  // The flush empties the buffer, so a second call straight after prints nothing. That lets
  // callers flush before each kind of output without checking first.
  const std::string held = buffer.flush();
  if (!held.empty()) print_markdown(held, this_thread_output_settings().current_theme());
}

void render_message_streaming(const Console& console, const pt::Message& message, StreamingBuffer& buffer,
                              bool& thinking_open, bool debug) {
  if (!message.metadata.user_visible) return;
  const auto copy = pt::merge_adjacent_text(message);
  const Theme theme = this_thread_output_settings().current_theme();
  for (const auto& item : copy.content) {
    const auto* thinking = std::get_if<pt::ThinkingContent>(&item);
    if (thinking == nullptr) {
      // Streamed thinking is written without a line feed at its end, so the first item of another
      // kind ends that line. Clearing the flag makes the next thinking text print a new header.
      if (thinking_open) write_stdout("\n");
      thinking_open = false;
    }
    if (const auto* text = std::get_if<pt::TextContent>(&item)) {
      // A push may return nothing; the text then stays in the buffer until a later push or a flush
      // releases it.
      if (auto piece = buffer.push(text->text)) print_markdown(*piece, theme);
      continue;
    }
    if (thinking != nullptr) {
      // This test comes before the flush, so empty or hidden thinking does not force held text out
      // early.
      if (thinking->thinking.empty() || !thinking_shown()) continue;
      // The held text came before this thinking, so it must be printed ahead of the header.
      flush_streaming_buffer(buffer);
      if (!thinking_open) {
        print_thinking_header(console);
        thinking_open = true;
      }
      // Painted as it arrives rather than laid out as Markdown, since a piece can stop anywhere.
      // Pieces "Let me" and " check" give one header and then "Let me check" on a single line.
      write_stdout(console.out_paint(thinking->thinking, kDim));
      continue;
    }
    if (!is_spinner_notification(item)) flush_streaming_buffer(buffer);
    print_item(console, item, theme, debug);
  }
  // The warning has to stand below the whole reply, so the text still held is released here
  // instead of waiting for the caller's flush.
  if (ends_at_output_limit(copy)) {
    flush_streaming_buffer(buffer);
    print_output_limit_warning(console);
  }
}

void print_output_limit_warning(const Console& console) {
  write_stdout("\n" +
               console.out_paint("Warning: Response reached the model's output-token limit and may be incomplete.",
                                 kYellow) +
               "\n");
}

void print_credits_warning(const Console& console, const pt::SystemNotificationContent& notification) {
  hide_thinking();
  std::string text = "\n" + console.out_paint("warning:", Style{Color::Yellow, true}) + " " + notification.msg + "\n";
  if (notification.data && notification.data->is_object()) {
    const auto url = notification.data->find("top_up_url");
    // Reading a string out of a JSON number or null would throw, so the type is checked first. Any
    // other value leaves just the warning line.
    if (url != notification.data->end() && url->is_string())
      text += console.out_paint("top up:", kDim) + " " + console.out_paint(url->get<std::string>(), kCyan) + "\n";
  }
  write_stdout(text);
}

// Visibility is not checked here, unlike in the renderers; a caller that cares must test it
// itself.
std::optional<std::pair<std::string, pt::Role>> message_visible_text(const pt::Message& message) {
  const auto copy = pt::merge_adjacent_text(message);
  // Texts are joined with no separator, even when another item stood between them: "ab", a tool
  // request and "cd" give "abcd".
  std::string text;
  for (const auto& item : copy.content)
    if (const auto* piece = std::get_if<pt::TextContent>(&item)) text += piece->text;
  // Trimming serves the emptiness test only. The returned text keeps its outer white space, so "
  // hi\n" comes back unchanged.
  if (zelvo_common::trim_whitespace(text).empty()) return std::nullopt;
  return std::pair{std::move(text), copy.role};
}

}  // namespace zelvo_cli::output
