#pragma once

// The text side of naming a session: which user texts the naming request carries, the request
// message itself, the local stand-in for a model reply used with providers that run an outside
// agent process, and turning a reply into a short title. Everything here is pure and synchronous;
// the task that loads the session, asks the model and stores the name lives with the agent
// services.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_stream.hpp"

namespace zelvo::session {

// Characters (Unicode scalar values) a generated name keeps; a longer one keeps 97 and "...".
inline constexpr std::size_t kMaxSessionNameChars = 100;
// User messages whose texts go into the naming request; a session is named again at each turn
// start while it holds at most this many user messages.
inline constexpr std::size_t kNamingUserMessages = 3;
// A reply of at most this many words is taken whole as the title.
inline constexpr std::size_t kMaxWholeTitleWords = 8;
// Words of a quoted phrase that may stand as the title of a longer reply.
inline constexpr std::size_t kMinQuotedTitleWords = 2;
inline constexpr std::size_t kMaxQuotedTitleWords = 8;

// The pieces of the naming request, verbatim.
inline constexpr std::string_view kHintsSectionOpening =
    "---BEGIN HINTS (optional signals like the working folder; use them only when they match the subject of the "
    "messages)---\n";
inline constexpr std::string_view kHintsSectionClosing = "\n---END HINTS---\n\n";
inline constexpr std::string_view kWorkingFolderHint = "working folder: ";
inline constexpr std::string_view kUserMessagesOpening = "---BEGIN USER MESSAGES---";
inline constexpr std::string_view kUserMessagesClosing = "---END USER MESSAGES---";
inline constexpr std::string_view kNamingInstruction = "Generate a short title for the above messages.";
// The local description when the request holds no user text.
inline constexpr std::string_view kSimpleTaskDescription = "Simple task";
// The name of the system prompt template of the naming request.
inline constexpr std::string_view kSessionNamePromptTemplate = "session_name.md";

// One entry for each of the first three messages with role user that the user can see, in order:
// the texts of its items that remain text for the user audience, joined with "\n". A message
// without such text gives an empty entry.
std::vector<std::string> first_user_message_texts(std::span<const zelvo_provider_types::Message> messages);

// How many messages have role user and are shown to the user: what decides whether a session is
// still young enough to be named.
std::size_t visible_user_message_count(std::span<const zelvo_provider_types::Message> messages);

// The reply that stands in for the model's with a provider that runs an outside agent process:
// the first user text of the messages with the request's framing cut off and white space
// collapsed, at most 100 characters, or "Simple task" when there is none. An assistant message
// created now, without id, holding one text item; the usage names the provider as the model and
// has no token counts. Logged at DEBUG.
zelvo_provider_types::ProviderReply simple_session_description(std::string_view provider_name,
                                                               std::span<const zelvo_provider_types::Message> messages);

// The text without tagged spans (an opening tag, the shortest run of any characters, line breaks
// included, and a closing tag of any name), then without any opening or closing tag left.
// Linear in the length of the text.
std::string strip_markup_tags(std::string_view text);

// The title in a model's reply: the text itself when it has at most 8 words; otherwise the last
// quoted phrase ('...', "..." or `...`, the opening quote not right after a letter or digit) of 2
// to 8 words, trimmed; otherwise the first non-blank line, trimmed; otherwise the text.
std::string extract_session_title(std::string_view text);

// The hints section of the naming request naming the working folder: the folder's last path
// component when there is one and it is valid UTF-8; "" otherwise (an empty path, a root
// directory, a path ending in "..").
std::string session_naming_hints_section(const std::filesystem::path& working_dir);

// The naming request: a new user message with one text item holding the hints section, the user
// texts between their opening and closing lines, and the instruction.
zelvo_provider_types::Message session_naming_request(std::string_view hints_section,
                                                     std::span<const std::string> texts);

// The name made from a naming reply: its text items joined, tags removed, white space collapsed
// to single spaces with the ends trimmed, the title picked out and cut to 100 characters.
std::string session_title_from_reply(const zelvo_provider_types::Message& reply);

}  // namespace zelvo::session
