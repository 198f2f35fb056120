#include "zelvo-provider-types/conversation_fixup.hpp"

#include <algorithm>
#include <unordered_set>

#include "zelvo-provider-types/text_sanitize.hpp"

namespace zelvo_provider_types {

namespace {

using Notes = std::vector<std::string>;

bool is_assistant(const Message& m) { return m.role == Role::Assistant; }

bool is_empty_message(const Message& m) {
  return std::all_of(m.content.begin(), m.content.end(), [](const MessageContent& c) {
    const auto* t = std::get_if<TextContent>(&c);
    return t != nullptr && t->text.empty();
  });
}

// Length of the trailing run of Unicode white space (the White_Space property) in bytes.
std::size_t trailing_whitespace_bytes(const std::string& s) {
  auto is_space = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto lead = static_cast<unsigned char>(s[start]);
    char32_t c;
    if (lead < 0x80) {
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F;
    } else {
      c = lead & 0x07;
    }
    for (std::size_t i = start + 1; i < end; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    if (!is_space(c)) break;
    end = start;
  }
  return s.size() - end;
}

// Text items join only with a text item right before them, so a message without two adjacent
// text items is left as it is, without being rebuilt.
bool has_adjacent_texts(const Message& m) {
  for (std::size_t i = 1; i < m.content.size(); ++i)
    if (std::holds_alternative<TextContent>(m.content[i - 1]) && std::holds_alternative<TextContent>(m.content[i]))
      return true;
  return false;
}

void merge_text(std::vector<Message>& v, Notes& notes) {
  for (auto& m : v) {
    if (!is_assistant(m) || !has_adjacent_texts(m)) continue;
    std::vector<MessageContent> out;
    out.reserve(m.content.size());
    bool merged = false;
    for (auto& item : m.content) {
      if (join_with_last_item(out, item, false)) {
        merged = true;
        continue;
      }
      out.push_back(std::move(item));
    }
    m.content = std::move(out);
    if (merged) notes.emplace_back("Merged text content");
  }
}

void trim_trailing_whitespace(std::vector<Message>& v, Notes& notes) {
  for (auto& m : v) {
    if (!is_assistant(m)) continue;
    for (auto& item : m.content) {
      if (auto* t = std::get_if<TextContent>(&item)) {
        if (auto n = trailing_whitespace_bytes(t->text); n > 0) {
          t->text.resize(t->text.size() - n);
          notes.emplace_back("Trimmed trailing whitespace from assistant message");
        }
      }
    }
  }
}

void drop_empty_messages(std::vector<Message>& v, Notes& notes) {
  std::erase_if(v, [&](const Message& m) {
    if (!is_empty_message(m)) return false;
    notes.emplace_back("Removed empty message");
    return true;
  });
}

bool has_visible_content(const mcp::CallToolResult& r) {
  return std::any_of(r.content.begin(), r.content.end(), [](const mcp::Content& c) {
    if (const auto* t = std::get_if<mcp::TextContent>(&c)) return !t->text.empty();
    if (std::holds_alternative<mcp::ImageContent>(c)) return true;
    if (const auto* r = std::get_if<mcp::EmbeddedResource>(&c)) return !guess_mime_type(*r).empty();
    return false;
  });
}

void fill_empty_tool_results(std::vector<Message>& v, Notes& notes) {
  for (auto& m : v) {
    for (auto& item : m.content) {
      auto* response = std::get_if<ToolResponse>(&item);
      if (response == nullptr || !response->tool_result || has_visible_content(*response->tool_result)) continue;
      response->tool_result->content.push_back(mcp::TextContent{"(empty result)", std::nullopt, std::nullopt});
      notes.push_back("Added placeholder to empty tool result '" + response->id + "'");
    }
  }
}

void pair_tool_calls(std::vector<Message>& v, Notes& notes) {
  std::unordered_set<std::string> open;
  for (auto& m : v) {
    // Kept items move up in place, in order; a message that loses nothing is not touched.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m.content.size(); ++i) {
      auto& item = m.content[i];
      if (is_assistant(m)) {
        if (const auto* req = std::get_if<ToolRequest>(&item)) {
          open.insert(req->id);
        } else if (const auto* resp = std::get_if<ToolResponse>(&item)) {
          notes.push_back("Removed tool response '" + resp->id + "' from assistant message");
          continue;
        }
      } else {
        if (const auto* req = std::get_if<ToolRequest>(&item)) {
          notes.push_back("Removed tool request '" + req->id + "' from user message");
          continue;
        }
        if (const auto* resp = std::get_if<ToolResponse>(&item)) {
          // A response closes its request; a second response to the same request is an orphan.
          if (open.erase(resp->id) == 0) {
            notes.push_back("Removed orphaned tool response '" + resp->id + "'");
            continue;
          }
        } else if (const auto* conf = std::get_if<ToolConfirmationRequest>(&item)) {
          notes.push_back("Removed tool confirmation request '" + conf->id + "' from user message");
          continue;
        } else if (std::holds_alternative<ThinkingContent>(item) ||
                   std::holds_alternative<RedactedThinkingContent>(item)) {
          notes.emplace_back("Removed thinking content from user message");
          continue;
        }
      }
      if (kept != i) m.content[kept] = std::move(item);
      ++kept;
    }
    m.content.erase(m.content.begin() + static_cast<std::ptrdiff_t>(kept), m.content.end());
  }
  for (auto& m : v) {
    if (!is_assistant(m)) continue;
    std::erase_if(m.content, [&](const MessageContent& item) {
      const auto* req = std::get_if<ToolRequest>(&item);
      if (req == nullptr || !open.contains(req->id)) return false;
      notes.push_back("Removed orphaned tool request '" + req->id + "'");
      return true;
    });
  }
  drop_empty_messages(v, notes);
}

const char* message_kind(const Message& m) {
  if (is_assistant(m)) return "assistant";
  bool tool = std::any_of(m.content.begin(), m.content.end(),
                          [](const MessageContent& c) { return std::holds_alternative<ToolResponse>(c); });
  return tool ? "tool" : "user";
}

void merge_consecutive(std::vector<Message>& v, Notes& notes, bool forced) {
  // Compacted in place: a message moves only when an earlier one was merged away. A merge keeps
  // the kind of the message merged into, so each message's kind is worked out once.
  std::size_t kept = 0;
  std::string_view last_kind;
  for (std::size_t i = 0; i < v.size(); ++i) {
    Message& m = v[i];
    const char* kind = message_kind(m);
    if (kept > 0) {
      Message& last = v[kept - 1];
      if (kind == last_kind && (forced || (m.metadata.user_visible == last.metadata.user_visible &&
                                           m.metadata.turn_context == last.metadata.turn_context))) {
        std::move(m.content.begin(), m.content.end(), std::back_inserter(last.content));
        notes.push_back(std::string("Merged consecutive ") + kind + " messages");
        continue;
      }
    }
    if (kept != i) v[kept] = std::move(m);
    ++kept;
    last_kind = kind;
  }
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(kept), v.end());
}

// Identity of a signed thinking block: its kind and content.
std::optional<std::string> signed_block_key(const MessageContent& item) {
  if (const auto* t = std::get_if<ThinkingContent>(&item)) {
    if (t->signature.empty()) return std::nullopt;
    std::string key = "t";
    key += std::to_string(t->thinking.size());
    key += ':';
    key += t->thinking;
    key += t->signature;
    return key;
  }
  if (const auto* r = std::get_if<RedactedThinkingContent>(&item)) return "r" + r->data;
  return std::nullopt;
}

void drop_duplicate_signed_thinking(std::vector<Message>& v, Notes& notes) {
  std::unordered_set<std::string> seen;
  for (auto& m : v) {
    if (!is_assistant(m)) continue;
    std::size_t before = m.content.size();
    std::erase_if(m.content, [&](const MessageContent& item) {
      auto key = signed_block_key(item);
      return key && !seen.insert(std::move(*key)).second;
    });
    if (m.content.size() != before) notes.emplace_back("Removed duplicate signed thinking block");
  }
}

void fix_ends(std::vector<Message>& v, Notes& notes) {
  if (!v.empty() && is_assistant(v.front())) {
    v.erase(v.begin());
    notes.emplace_back("Removed leading assistant message");
  }
  if (!v.empty() && is_assistant(v.back())) {
    v.pop_back();
    notes.emplace_back("Removed trailing assistant message");
  }
}

void ensure_not_empty(std::vector<Message>& v, Notes& notes) {
  if (!v.empty()) return;
  v.push_back(with_text(new_user_message(), "Hello"));
  notes.emplace_back("Added placeholder user message to empty conversation");
}

void repair(std::vector<Message>& visible, Notes& notes) {
  merge_text(visible, notes);
  trim_trailing_whitespace(visible, notes);
  drop_empty_messages(visible, notes);
  fill_empty_tool_results(visible, notes);
  pair_tool_calls(visible, notes);
  merge_consecutive(visible, notes, false);
  drop_duplicate_signed_thinking(visible, notes);
  fix_ends(visible, notes);
  ensure_not_empty(visible, notes);
}

}  // namespace

FixedConversation fix_conversation(std::vector<Message> messages) {
  FixedConversation result;
  // With no hidden message there are no places to keep: the messages are repaired where they are.
  if (std::ranges::all_of(messages, [](const Message& m) { return m.metadata.agent_visible; })) {
    repair(messages, result.notes);
    result.messages = std::move(messages);
    return result;
  }
  std::vector<bool> slot(messages.size());
  std::vector<Message> visible;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    slot[i] = messages[i].metadata.agent_visible;
    if (slot[i]) visible.push_back(std::move(messages[i]));
  }

  repair(visible, result.notes);

  // Each agent-visible message marks a slot that takes the next repaired message; slots left
  // over are dropped, and repaired messages beyond the slots go at the end.
  result.messages.reserve(messages.size() + 1);
  std::size_t next = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!slot[i]) {
      result.messages.push_back(std::move(messages[i]));
    } else if (next < visible.size()) {
      result.messages.push_back(std::move(visible[next++]));
    }
  }
  for (; next < visible.size(); ++next) result.messages.push_back(std::move(visible[next]));
  return result;
}

std::vector<Message> merge_consecutive_messages(std::vector<Message> messages, bool forced) {
  Notes notes;
  merge_consecutive(messages, notes, forced);
  return messages;
}

}  // namespace zelvo_provider_types
