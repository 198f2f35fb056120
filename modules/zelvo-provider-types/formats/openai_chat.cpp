/*
 * Turns a conversation into chat-completions entries in up to three passes. First a Converter
 * takes the messages one by one, in order, since it carries reasoning from one assistant turn to
 * the next; a message gives at most one entry of its own, then the entries of its tool results,
 * then the pictures those results held. The list is then searched for tool-call turns that share
 * one reasoning, which become a single turn. Last, the reasoning is folded into the content when
 * the options name such a format. The merge has to run before the fold, because it recognises
 * turns by "reasoning_content", which the fold removes.
 */
#include "zelvo-provider-types/formats/openai_chat.hpp"

#include <utility>

#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/formats/model_name_rules.hpp"
#include "zelvo-provider-types/formats/request_parts.hpp"
#include "zelvo-provider-types/formats/tool_arguments.hpp"
#include "zelvo-provider-types/image_path.hpp"
#include "zelvo-provider-types/text_sanitize.hpp"

namespace zelvo_provider_types::chat {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kNoVision = kImageWithoutVision;
constexpr std::string_view kAssistantImage = "[Image content removed - not supported in assistant messages]";
constexpr std::string_view kPdfOnly = kPdfDocumentsOnly;
// Holds true only while Converter::add sends the picture entries after the "tool" entries.
constexpr std::string_view kImageUploaded = "This tool result included an image that is uploaded in the next message.";
constexpr std::string_view kImageOmitted =
    "This tool result included an image that was omitted as the model does not support vision.";

Json text_part(std::string_view text) {
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = text;
  return part;
}

// A request that holds no call still gives an entry under its id, with a fixed name and empty
// arguments, so that a tool result with that id has a call to answer.
OpenAiToolCall tool_call_of(const ToolRequest& request) {
  OpenAiToolCall call;
  call.id = request.id;
  if (request.tool_call) {
    call.function.name = regex_name_rewrite(request.tool_call->name);
    call.function.arguments = tool_arguments_text(request.tool_call->arguments);
    // Only an object has keys that to_json can write into the call, so other metadata is ignored.
    if (request.metadata && request.metadata->is_object()) call.extra = *request.metadata;
  } else {
    call.function.name = "unparseable_tool_call";
    call.function.arguments = "{}";
  }
  return call;
}

// The data follows the message directly in parentheses, as in `7: bad argument({"field":"x"})`;
// without data the text ends at the message.
std::string error_display(const mcp::ErrorData& error) {
  std::string text = std::to_string(error.code);
  text += ": ";
  text += error.message;
  if (error.data) {
    text += '(';
    // dump() throws on strings that are not valid UTF-8. Nothing has been appended by then, so the
    // text reads "(null)" and the conversion goes on.
    try {
      text += error.data->dump();
    } catch (const nlohmann::json::exception&) {
      text += "null";
    }
    text += ')';
  }
  return text;
}

struct ToolResponseEntries {
  Json tool;
  std::vector<Json> pictures;
};

// The "tool" entry carries text alone: a picture leaves a sentence in its place there and, with
// vision, also becomes a "user" entry of its own, which the caller sends later. A failed call
// gives the error as the content and no pictures.
ToolResponseEntries tool_response_entries(const ToolResponse& response, ImageFormat image_format,
                                          bool supports_vision) {
  OpenAiMessage entry;
  entry.role = "tool";
  entry.tool_call_id = response.id;
  std::vector<Json> pictures;
  std::string content;
  if (!response.tool_result) {
    content = "The tool call returned the following error:\n" + error_display(response.tool_result.error());
  } else {
    bool first = true;
    for (const auto& item : response.tool_result->content) {
      // The space depends on the item's position, not on whether it gave text: "a", an audio item
      // and "b" give "a", two spaces and "b".
      if (!first) content += ' ';
      first = false;
      if (const auto* text = std::get_if<mcp::TextContent>(&item)) {
        content += text->text;
      } else if (const auto* image = std::get_if<mcp::ImageContent>(&item)) {
        content += supports_vision ? kImageUploaded : kImageOmitted;
        if (supports_vision) {
          OpenAiMessage picture;
          picture.role = "user";
          picture.content = Json::array({image_content_to_json(*image, image_format)});
          pictures.push_back(to_json(picture));
        }
      } else if (const auto* resource = std::get_if<mcp::EmbeddedResource>(&item)) {
        content += embedded_resource_text(resource->resource);
      }
      // Audio items and resource links leave an empty piece.
    }
  }
  entry.content = Json(std::move(content));
  return {to_json(entry), std::move(pictures)};
}

// The reasoning of an assistant turn after reasoning carried over from turns that sent nothing,
// without repeating what the two have in common at the seam.
std::string combine_reasoning(std::string carried, std::string own) {
  // With "ab" carried, an own reasoning of "abc" gives "abc", "b" gives "ab", and "cd" gives
  // "abcd". Nothing carried gives the own text, since every string starts with the empty one.
  if (own.empty()) return carried;
  if (own.starts_with(carried)) return own;
  if (carried.ends_with(own)) return carried;
  return carried + own;
}

// Holds the reasoning that passes between messages: carried_ gathers it from assistant turns that
// gave no entry, and last_ is what a tool-call turn without reasoning repeats. One instance serves
// one conversation, with the messages added in order. The options are kept by reference and must
// outlive it.
class Converter {
 public:
  Converter(ImageFormat image_format, const MessageFormatOptions& options)
      : image_format_(image_format), options_(options) {}

  void add(const Message& message, std::vector<Json>& out) {
    const bool assistant = message.role == Role::Assistant;
    // Any message that is not the assistant's, one with tool results included, clears both
    // strings, so reasoning passes only between assistant messages with no other message between
    // them.
    if (options_.preserves_thinking && !assistant) {
      carried_.clear();
      last_.clear();
    }
    OpenAiMessage entry;
    entry.role = assistant ? "assistant" : "user";
    std::string reasoning;
    std::vector<Json> parts;
    // Has to be set wherever a part other than text is added: the join further down reads a "text"
    // string from each part and would throw on a picture.
    bool has_picture_or_file = false;
    std::vector<Json> extras;  // "tool" entries first, then picture entries
    std::vector<Json> pictures;

    for (const auto& item : message.content) {
      if (const auto* text = std::get_if<TextContent>(&item)) {
        // Empty text would otherwise make an entry with empty content, or a blank line in the
        // joined text.
        if (text->text.empty()) continue;
        parts.push_back(text_part(text->text));
        // The text stays as written and the picture is added after it. When no path is found or no
        // image is loaded, the text goes alone.
        if (!assistant && options_.supports_vision) {
          if (const auto path = find_image_path(text->text)) {
            if (auto image = load_image_file(*path)) {
              parts.push_back(image_content_to_json(*image, image_format_));
              has_picture_or_file = true;
            }
          }
        }
      } else if (const auto* image = std::get_if<ImageContent>(&item)) {
        if (assistant) {
          parts.push_back(text_part(kAssistantImage));
        } else if (options_.supports_vision) {
          parts.push_back(image_content_to_json(*image, image_format_));
          has_picture_or_file = true;
        } else {
          parts.push_back(text_part(kNoVision));
        }
      } else if (const auto* document = std::get_if<DocumentContent>(&item)) {
        if (assistant) {
          parts.push_back(text_part(document_not_sent_text(*document, kUserDocumentsOnly)));
        } else if (document->mime_type == "application/pdf") {
          // Does not depend on supports_vision, unlike a picture: a user's PDF is sent either way.
          parts.push_back(document_content_to_json(*document, ImageFormat::OpenAi));
          has_picture_or_file = true;
        } else {
          parts.push_back(text_part(document_not_sent_text(*document, kPdfOnly)));
        }
      } else if (const auto* request = std::get_if<ToolRequest>(&item)) {
        // Left unset until the first request, because a list that is set counts as something to
        // send even when empty.
        if (!entry.tool_calls) entry.tool_calls.emplace();
        entry.tool_calls->push_back(tool_call_of(*request));
      } else if (const auto* response = std::get_if<ToolResponse>(&item)) {
        auto entries = tool_response_entries(*response, image_format_, options_.supports_vision);
        extras.push_back(std::move(entries.tool));
        for (auto& picture : entries.pictures) pictures.push_back(std::move(picture));
      } else if (const auto* thinking = std::get_if<ThinkingContent>(&item)) {
        // Pieces are joined with no separator. The text is gathered in any case but written only
        // when preserves_thinking is set.
        reasoning += thinking->thinking;
      }
      // Redacted thinking, confirmations, action-required items, notifications and errors are
      // not the model's to see.
    }

    // Pictures wait until all "tool" entries of the message are listed, so that no "user" entry
    // stands between the answers to one turn's calls.
    for (auto& picture : pictures) extras.push_back(std::move(picture));
    if (!parts.empty()) {
      // A list of parts is sent only when a picture or file needs it; text alone goes as one
      // string, so the parts "a" and "b" become two lines of it.
      if (has_picture_or_file) {
        entry.content = Json(std::move(parts));
      } else {
        std::string joined;
        for (std::size_t i = 0; i < parts.size(); ++i) {
          if (i > 0) joined += '\n';
          joined += parts[i]["text"].get_ref<const std::string&>();
        }
        entry.content = Json(std::move(joined));
      }
    }
    // to_json leaves out an unset content, so a turn that only calls tools gets an explicit null
    // to keep the key in its entry.
    if (assistant && entry.tool_calls && !entry.content) entry.content = Json(nullptr);
    const bool to_be_sent = entry.content.has_value() || entry.tool_calls.has_value();

    if (options_.preserves_thinking && assistant) {
      // A turn of reasoning alone gives no entry, and its reasoning waits for the next assistant
      // turn that is not of this kind. It is dropped if another role's message or the end of the
      // conversation comes first.
      if (!to_be_sent && extras.empty() && !reasoning.empty()) {
        carried_ += reasoning;
        return;
      }
      if (!carried_.empty()) {
        reasoning = combine_reasoning(std::move(carried_), std::move(reasoning));
        // A moved-from string has an unspecified value, so it is emptied explicitly before the
        // next turn reads it.
        carried_.clear();
      }
      // Tested after the carried reasoning was added, so that last_ is used only when there is
      // truly none. In every other case last_ is replaced, even by empty text: an answer without
      // calls or reasoning ends the repetition.
      if (entry.tool_calls && !entry.tool_calls->empty() && reasoning.empty()) {
        reasoning = last_;
      } else {
        last_ = reasoning;
      }
    }
    if (options_.preserves_thinking && !reasoning.empty()) entry.reasoning_content = std::move(reasoning);

    // The message's own entry goes first, so that a call precedes its result when one message
    // holds both.
    if (to_be_sent) out.push_back(to_json(entry));
    for (auto& extra : extras) out.push_back(std::move(extra));
  }

 private:
  ImageFormat image_format_;
  const MessageFormatOptions& options_;
  std::string carried_;
  std::string last_;
};

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool has_role(const Json& entry, std::string_view role) {
  const auto* value = member(entry, "role");
  return value && value->is_string() && value->get_ref<const std::string&>() == role;
}

bool has_tool_calls(const Json& entry) {
  const auto* calls = member(entry, "tool_calls");
  return calls && calls->is_array() && !calls->empty();
}

// A "user" entry holding only picture parts, as a tool result's picture entry is.
bool is_picture_entry(const Json& entry) {
  if (!has_role(entry, "user")) return false;
  const auto* content = member(entry, "content");
  if (!content || !content->is_array() || content->empty()) return false;
  for (const auto& part : *content) {
    const auto* type = part.is_object() ? member(part, "type") : nullptr;
    if (!type || !type->is_string() || *type != "image_url") return false;
  }
  return true;
}

// A missing key, null, "" and [] all count as no content; a string of spaces does not.
bool has_no_content(const Json& entry) {
  const auto* content = member(entry, "content");
  return !content || content->is_null() || (content->is_string() && content->get_ref<const std::string&>().empty()) ||
         (content->is_array() && content->empty());
}

// An assistant turn that calls tools with some reasoning, answered by one "tool" entry, then
// followed by further turns that only call tools with the same reasoning: one turn with all the
// calls, the answers after it in their order.
std::vector<Json> merge_tool_call_turns(std::vector<Json> list) {
  std::vector<Json> out;
  out.reserve(list.size());
  std::size_t i = 0;
  while (i < list.size()) {
    Json& head = list[i];
    const Json* reasoning = nullptr;
    if (has_role(head, "assistant") && has_tool_calls(head)) reasoning = member(head, "reasoning_content");
    // Turns without calls or without "reasoning_content" pass through unchanged, so nothing is
    // merged when thinking is not preserved.
    if (!reasoning) {
      out.push_back(std::move(head));
      ++i;
      continue;
    }
    // Take A1, t1, A2, t2, A3, t3 with equal reasoning in the three turns. The first round
    // collects t1 and merges A2, the second collects t2 and merges A3, and the third finds no turn
    // after t3 and stops with k at t3. The result is A1 with all calls, then t1 and t2; the outer
    // loop goes on at t3 and moves it over.
    std::size_t k = i + 1;
    std::vector<std::size_t> collected;  // positions of the answers to keep
    std::vector<std::size_t> merged;     // positions of the turns merged into the head
    // Each round needs exactly one "tool" entry, its picture entries if there are any, and then a
    // turn that fits. A second "tool" entry in a row is no such turn and ends the run.
    while (k < list.size() && has_role(list[k], "tool")) {
      std::size_t m = k + 1;
      while (m < list.size() && is_picture_entry(list[m])) ++m;
      if (m >= list.size()) break;
      const Json& next = list[m];
      const auto* next_reasoning = member(next, "reasoning_content");
      // The next turn must have no content because only its calls are moved into the head; any
      // text would be lost.
      if (!has_role(next, "assistant") || !has_tool_calls(next) || !has_no_content(next) || !next_reasoning ||
          *next_reasoning != *reasoning)
        break;
      // Collected only once the following turn is known to fit. Otherwise k still points at the
      // answer, which the outer loop then handles.
      for (std::size_t p = k; p < m; ++p) collected.push_back(p);
      merged.push_back(m);
      k = m + 1;
    }
    if (merged.empty()) {
      out.push_back(std::move(head));
      ++i;
      continue;
    }
    // `reasoning` points into the head, so the head may be changed and moved only now that the
    // comparisons are over.
    Json& calls = head["tool_calls"];
    for (std::size_t p : merged) {
      for (auto& call : list[p]["tool_calls"]) calls.push_back(std::move(call));
    }
    out.push_back(std::move(head));
    for (std::size_t p : collected) out.push_back(std::move(list[p]));
    // Everything before k has been moved out or merged; the entries from k on are untouched.
    i = k;
  }
  return out;
}

// Puts the reasoning in front of the content, whatever form that has. With ContentPrepend, "why"
// and "answer" become "why", a blank line and "answer"; with ContentXml the reasoning also stands
// between think tags. Entries without "reasoning_content" stay as they are.
void fold_reasoning(std::vector<Json>& list, ThinkingPreservationFormat format) {
  for (auto& entry : list) {
    if (!entry.is_object()) continue;
    const auto it = entry.find("reasoning_content");
    if (it == entry.end()) continue;
    // The value is taken out first because the erase destroys the member that `it` refers to.
    Json reasoning = std::move(*it);
    entry.erase("reasoning_content");
    if (!reasoning.is_string()) continue;
    const auto& text = reasoning.get_ref<const std::string&>();
    std::string prefix = format == ThinkingPreservationFormat::ContentXml ? "<think>\n" + text + "\n</think>\n\n"
                                                                          : text + "\n\n";
    // Adds a null "content" when the key is missing, which the last branch below then replaces.
    Json& content = entry["content"];
    if (content.is_string()) {
      content = prefix + content.get_ref<const std::string&>();
    } else if (content.is_array()) {
      content.insert(content.begin(), text_part(prefix));
    } else {
      // Nothing follows the reasoning here, as in a turn that only calls tools, so the blank line
      // meant to separate it from the content is trimmed off.
      content = std::string(zelvo_common::trim_whitespace_end(prefix));
    }
  }
}

}  // namespace

Json to_json(const OpenAiFunctionCall& call) {
  Json out = Json::object();
  out["name"] = call.name;
  out["arguments"] = call.arguments;
  return out;
}

Json to_json(const OpenAiToolCall& call) {
  Json out = Json::object();
  out["id"] = call.id;
  out["type"] = call.type;
  out["function"] = to_json(call.function);
  if (call.extra.is_object()) {
    for (const auto& [key, value] : call.extra.items()) out[key] = value;
  }
  return out;
}

Json to_json(const OpenAiMessage& message) {
  Json out = Json::object();
  out["role"] = message.role;
  if (message.content) out["content"] = *message.content;
  if (message.tool_calls) {
    Json calls = Json::array();
    for (const auto& call : *message.tool_calls) calls.push_back(to_json(call));
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  if (message.reasoning_content) out["reasoning_content"] = *message.reasoning_content;
  return out;
}

std::vector<Json> format_messages_openai(std::span<const Message> messages, ImageFormat image_format,
                                         const MessageFormatOptions& options) {
  std::vector<Json> out;
  out.reserve(messages.size());
  Converter converter(image_format, options);
  for (const auto& message : messages) converter.add(message, out);
  out = merge_tool_call_turns(std::move(out));
  if (options.thinking_preservation_format == ThinkingPreservationFormat::ContentPrepend ||
      options.thinking_preservation_format == ThinkingPreservationFormat::ContentXml)
    fold_reasoning(out, *options.thinking_preservation_format);
  return out;
}

}  // namespace zelvo_provider_types::chat
