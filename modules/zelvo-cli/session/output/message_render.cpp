#include "zelvo-cli/session/output/message_render.hpp"

#include <ostream>
#include <string>

namespace zelvo_cli::output {

namespace pt = zelvo_provider_types;

// The text of the reply as it streams: text items as they come, each tool request as its header
// line, error items on their own line. Thinking is shown only in debug mode.
namespace {

void render_items(const Console& console, const pt::Message& message, bool debug, bool user_text) {
  for (const auto& item : message.content) {
    if (const auto* text = std::get_if<pt::TextContent>(&item)) {
      if (message.role == pt::Role::Assistant || user_text) console.out << text->text;
    } else if (const auto* request = std::get_if<pt::ToolRequest>(&item)) {
      if (request->tool_call)
        print_tool_header(console, request->tool_call->name);
      else
        console.out << "\n" << request->tool_call.error().message << "\n";
    } else if (const auto* thinking = std::get_if<pt::ThinkingContent>(&item)) {
      if (debug) console.out << console.out_paint(thinking->thinking, kDim);
    } else if (const auto* error = std::get_if<pt::ErrorContent>(&item)) {
      console.out << "\n" << console.out_paint(error->message, kRed) << "\n";
    } else if (const auto* note = std::get_if<pt::SystemNotificationContent>(&item)) {
      if (note->notification_type == pt::SystemNotificationType::InlineMessage ||
          note->notification_type == pt::SystemNotificationType::CreditsExhausted)
        console.out << "\n" << console.out_paint(note->msg, kYellow) << "\n";
    }
  }
  console.out.flush();
}

}  // namespace

// The user's own messages come back in the stream only as the conversation's record: the
// terminal already shows what was typed.
void render_message_streaming(const Console& console, const pt::Message& message, bool debug) {
  render_items(console, message, debug, false);
}

void render_message(const Console& console, const pt::Message& message, bool debug) {
  if (message.role == pt::Role::User) console.out << console.out_paint("> ", kDim);
  render_items(console, message, debug, true);
  console.out << "\n";
  console.out.flush();
}

void print_tool_header(const Console& console, std::string_view full_name) {
  std::string rule;
  for (int i = 0; i < 40; ++i) rule += "─";
  console.out << "\n  " << console.out_paint(rule, kDim) << "\n";
  const auto split = full_name.find("__");
  if (split == std::string_view::npos) {
    console.out << "  " << console.out_paint("▸", kDim) << ' ' << console.out_paint(full_name, kDim)
                << "\n";
  } else {
    std::string extension(full_name.substr(0, split));
    if (extension == "code_execution") extension = "Code Mode";
    console.out << "  " << console.out_paint("▸", kDim) << ' '
                << console.out_paint(full_name.substr(split + 2), kDim) << ' '
                << console.out_paint(extension, Style{Color::Magenta, false, true}) << "\n";
  }
  console.out.flush();
}

}  // namespace zelvo_cli::output
