#include "zelvo-provider-types/conversation_fixup.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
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

// The notes of each step, kept apart while the steps run message by message and joined in the
// order of the steps at the end, so that they read as if each step had gone over the whole
// conversation before the next.
struct StepNotes {
  Notes merged_text, trimmed, dropped_first, filled, paired, unanswered, dropped_second, merged, deduplicated;

  void append_to(Notes& out) {
    for (Notes* step : {&merged_text, &trimmed, &dropped_first, &filled, &paired, &unanswered, &dropped_second,
                        &merged, &deduplicated}) {
      std::move(step->begin(), step->end(), std::back_inserter(out));
    }
  }
};

// Keeps the items for which `keep(item)` holds, in order, each looked at once.
template <class Keep>
void keep_items(std::vector<MessageContent>& content, Keep&& keep) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (!keep(content[i])) continue;
    if (kept != i) content[kept] = std::move(content[i]);
    ++kept;
  }
  content.erase(content.begin() + static_cast<std::ptrdiff_t>(kept), content.end());
}

void merge_text(Message& m, Notes& notes) {
  if (!is_assistant(m)) return;
  const auto& items = m.content;
  bool adjacent_text = false;
  for (std::size_t i = 1; i < items.size() && !adjacent_text; ++i) {
    adjacent_text = std::holds_alternative<TextContent>(items[i - 1]) && std::holds_alternative<TextContent>(items[i]);
  }
  if (!adjacent_text) return;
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

void trim_trailing_whitespace(Message& m, Notes& notes) {
  if (!is_assistant(m)) return;
  for (auto& item : m.content) {
    if (auto* t = std::get_if<TextContent>(&item)) {
      if (auto n = trailing_whitespace_bytes(t->text); n > 0) {
        t->text.resize(t->text.size() - n);
        notes.emplace_back("Trimmed trailing whitespace from assistant message");
      }
    }
  }
}

bool has_visible_content(const mcp::CallToolResult& r) {
  return std::any_of(r.content.begin(), r.content.end(), [](const mcp::Content& c) {
    if (const auto* t = std::get_if<mcp::TextContent>(&c)) return !t->text.empty();
    if (std::holds_alternative<mcp::ImageContent>(c)) return true;
    if (const auto* r = std::get_if<mcp::EmbeddedResource>(&c)) return !guess_mime_type(*r).empty();
    return false;
  });
}

void fill_empty_tool_results(Message& m, Notes& notes) {
  for (auto& item : m.content) {
    auto* response = std::get_if<ToolResponse>(&item);
    if (response == nullptr || !response->tool_result || has_visible_content(*response->tool_result)) continue;
    response->tool_result->content.push_back(mcp::TextContent{"(empty result)", std::nullopt, std::nullopt});
    notes.push_back("Added placeholder to empty tool result '" + response->id + "'");
  }
}

using OpenCalls = std::unordered_set<std::string>;

// Requests an assistant makes open a call, responses of the user close one; items on the wrong
// side go. `open` carries the calls still open from one message to the next.
void pair_tool_calls(Message& m, OpenCalls& open, Notes& notes) {
  const bool assistant = is_assistant(m);
  keep_items(m.content, [&](const MessageContent& item) {
    if (assistant) {
      if (const auto* req = std::get_if<ToolRequest>(&item)) {
        open.insert(req->id);
      } else if (const auto* resp = std::get_if<ToolResponse>(&item)) {
        notes.push_back("Removed tool response '" + resp->id + "' from assistant message");
        return false;
      }
      return true;
    }
    if (const auto* req = std::get_if<ToolRequest>(&item)) {
      notes.push_back("Removed tool request '" + req->id + "' from user message");
      return false;
    }
    if (const auto* resp = std::get_if<ToolResponse>(&item)) {
      // A response closes its request; a second response to the same request is an orphan.
      if (open.erase(resp->id) == 0) {
        notes.push_back("Removed orphaned tool response '" + resp->id + "'");
        return false;
      }
    } else if (const auto* conf = std::get_if<ToolConfirmationRequest>(&item)) {
      notes.push_back("Removed tool confirmation request '" + conf->id + "' from user message");
      return false;
    } else if (std::holds_alternative<ThinkingContent>(item) || std::holds_alternative<RedactedThinkingContent>(item)) {
      notes.emplace_back("Removed thinking content from user message");
      return false;
    }
    return true;
  });
}

// Requests that no response answered, once every message has been paired.
void drop_unanswered_requests(Message& m, const OpenCalls& open, Notes& notes) {
  if (!is_assistant(m) || open.empty()) return;
  keep_items(m.content, [&](const MessageContent& item) {
    const auto* req = std::get_if<ToolRequest>(&item);
    if (req == nullptr || !open.contains(req->id)) return true;
    notes.push_back("Removed orphaned tool request '" + req->id + "'");
    return false;
  });
}

const char* message_kind(const Message& m) {
  if (is_assistant(m)) return "assistant";
  bool tool = std::any_of(m.content.begin(), m.content.end(),
                          [](const MessageContent& c) { return std::holds_alternative<ToolResponse>(c); });
  return tool ? "tool" : "user";
}

// Joins `m` to `last` when both are of one kind (the kind of `last` given, which a merge keeps)
// and, unless `forced`, have the same visibility and turn-context flags.
bool merge_into(Message& last, std::string_view last_kind, Message& m, std::string_view kind, bool forced,
                Notes& notes) {
  if (kind != last_kind || (!forced && (m.metadata.user_visible != last.metadata.user_visible ||
                                        m.metadata.turn_context != last.metadata.turn_context))) {
    return false;
  }
  std::move(m.content.begin(), m.content.end(), std::back_inserter(last.content));
  notes.push_back(std::string("Merged consecutive ") + std::string(kind) + " messages");
  return true;
}

// In place: the messages kept move to the front, and each one's kind is found once, however
// long the run merged into it.
void merge_consecutive(std::vector<Message>& v, Notes& notes, bool forced) {
  std::size_t kept = 0;
  std::string_view last_kind;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string_view kind = message_kind(v[i]);
    if (kept > 0 && merge_into(v[kept - 1], last_kind, v[i], kind, forced, notes)) continue;
    if (kept != i) v[kept] = std::move(v[i]);
    ++kept;
    last_kind = kind;
  }
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(kept), v.end());
}

bool is_signed_block(const MessageContent& item) {
  if (const auto* t = std::get_if<ThinkingContent>(&item)) return !t->signature.empty();
  return std::holds_alternative<RedactedThinkingContent>(item);
}

// Identity of a signed thinking block: its kind and content.
std::optional<std::string> signed_block_key(const MessageContent& item) {
  if (!is_signed_block(item)) return std::nullopt;
  if (const auto* t = std::get_if<ThinkingContent>(&item)) {
    std::string key = "t";
    key += std::to_string(t->thinking.size());
    key += ':';
    key += t->thinking;
    key += t->signature;
    return key;
  }
  return "r" + std::get<RedactedThinkingContent>(item).data;
}

void drop_duplicate_signed_thinking(Message& m, std::unordered_set<std::string>& seen, Notes& notes) {
  if (!is_assistant(m)) return;
  const std::size_t before = m.content.size();
  keep_items(m.content, [&](const MessageContent& item) {
    auto key = signed_block_key(item);
    return !key || seen.insert(std::move(*key)).second;
  });
  if (m.content.size() != before) notes.emplace_back("Removed duplicate signed thinking block");
}

// The repair of the agent-visible messages, step by step as the header lists them, in two passes
// over the messages rather than one per step: a long conversation does not fit the caches, and
// each pass costs a trip to memory per message. First each message on its own and paired with
// the calls before it; then, once every call is known, the requests left unanswered, and the
// merging of neighbours, each merged message losing its repeated signed thinking once complete.
// Kept messages move to the front in place.
void repair(std::vector<Message>& v, Notes& notes) {
  // Each pass first reads a message's items; asking for those of a message some places ahead
  // keeps a long conversation from being read one cache miss after another.
  // In two steps: the item array of a message far ahead, then what the first pass reads beyond
  // the items of a nearer one, whose array has arrived by then: the end of an assistant's texts
  // and a tool result's content list.
  constexpr std::size_t kAhead = 16;
  constexpr std::size_t kNear = 6;
  auto prefetch = [&v](std::size_t i) {
    if (i + kAhead < v.size()) __builtin_prefetch(v[i + kAhead].content.data());
    if (i + kNear >= v.size()) return;
    const Message& near = v[i + kNear];
    for (const auto& item : near.content) {
      if (const auto* t = std::get_if<TextContent>(&item)) {
        if (is_assistant(near) && !t->text.empty()) __builtin_prefetch(t->text.data() + t->text.size() - 1);
      } else if (const auto* r = std::get_if<ToolResponse>(&item); r != nullptr && r->tool_result) {
        __builtin_prefetch(r->tool_result->content.data());
      }
    }
  };
  StepNotes steps;
  OpenCalls open;
  std::size_t kept = 0;
  // Whether the second pass has anything to do: neighbours of one kind to merge, or signed
  // thinking to compare. With neither, and every call answered, it would leave every message as
  // it is, so a long conversation is read once.
  bool second_pass = false;
  std::string_view previous_kind;
  for (std::size_t i = 0; i < v.size(); ++i) {
    prefetch(i);
    Message& m = v[i];
    merge_text(m, steps.merged_text);
    trim_trailing_whitespace(m, steps.trimmed);
    if (is_empty_message(m)) {
      steps.dropped_first.emplace_back("Removed empty message");
      continue;
    }
    fill_empty_tool_results(m, steps.filled);
    pair_tool_calls(m, open, steps.paired);
    if (!second_pass) {
      const std::string_view kind = message_kind(m);
      // A message the pairing emptied goes in the second pass, and its neighbours may meet.
      second_pass = is_empty_message(m) || (kept > 0 && kind == previous_kind) ||
                    (is_assistant(m) && std::ranges::any_of(m.content, is_signed_block));
      previous_kind = kind;
    }
    if (kept != i) v[kept] = std::move(m);
    ++kept;
  }
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(kept), v.end());
  if (!second_pass && open.empty()) {
    steps.append_to(notes);
    return;
  }

  std::unordered_set<std::string> seen;
  std::string_view last_kind;
  kept = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    prefetch(i);
    Message& m = v[i];
    drop_unanswered_requests(m, open, steps.unanswered);
    if (is_empty_message(m)) {
      steps.dropped_second.emplace_back("Removed empty message");
      continue;
    }
    const std::string_view kind = message_kind(m);
    if (kept > 0 && merge_into(v[kept - 1], last_kind, m, kind, false, steps.merged)) continue;
    if (kept > 0) drop_duplicate_signed_thinking(v[kept - 1], seen, steps.deduplicated);
    if (kept != i) v[kept] = std::move(m);
    ++kept;
    last_kind = kind;
  }
  if (kept > 0) drop_duplicate_signed_thinking(v[kept - 1], seen, steps.deduplicated);
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(kept), v.end());
  steps.append_to(notes);
}

void fix_ends(std::vector<Message>& v, Notes& notes, bool leading) {
  if (leading && !v.empty() && is_assistant(v.front())) {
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

// `whole`: the messages are the whole conversation; otherwise they follow a prefix that needs no
// repair, so their first message is not the conversation's first and the conversation is not
// empty.
FixedConversation fix_messages(std::vector<Message> messages, bool whole) {
  FixedConversation result;
  const bool all_visible =
      std::all_of(messages.begin(), messages.end(), [](const Message& m) { return m.metadata.agent_visible; });
  std::vector<bool> slot;
  std::vector<Message> visible;
  if (all_visible) {
    visible = std::move(messages);
  } else {
    slot.resize(messages.size());
    visible.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      slot[i] = messages[i].metadata.agent_visible;
      if (slot[i]) visible.push_back(std::move(messages[i]));
    }
  }

  repair(visible, result.notes);
  fix_ends(visible, result.notes, whole);
  if (whole) ensure_not_empty(visible, result.notes);
  if (all_visible) {
    result.messages = std::move(visible);
    return result;
  }

  // Each agent-visible message marks a slot that takes the next repaired message; slots left
  // over are dropped, and repaired messages beyond the slots go at the end. Done in the
  // caller's vector, which never needs more room than it has until the end.
  std::size_t out = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!slot[i]) {
      if (out != i) messages[out] = std::move(messages[i]);
      ++out;
    } else if (next < visible.size()) {
      messages[out++] = std::move(visible[next++]);
    }
  }
  messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(out), messages.end());
  std::move(visible.begin() + static_cast<std::ptrdiff_t>(next), visible.end(), std::back_inserter(messages));
  result.messages = std::move(messages);
  return result;
}

}  // namespace

FixedConversation fix_conversation(std::vector<Message> messages) { return fix_messages(std::move(messages), true); }

FixedConversation fix_conversation_after_prefix(std::vector<Message> messages) {
  return fix_messages(std::move(messages), false);
}

void RepairScanner::feed(std::span<const Message> more) {
  for (const Message& m : more) {
    if (stopped_) break;
    // A prefix ends where no call is open, before any signed thinking.
    end_prefix();
    stopped_ = !accepts(m);
    last_assistant_ = is_assistant(m);
    ++fed_;
  }
}

void RepairScanner::end_prefix() {
  if (!open_.empty() || signed_ || fed_ == 0 || fed_ == prefixes_.front()) return;
  std::shift_right(prefixes_.begin(), prefixes_.end(), 1);
  prefixes_.front() = fed_;
}

bool RepairScanner::accepts(const Message& m) {
  if (!m.metadata.agent_visible || m.content.empty() || is_empty_message(m) || (accept_ && !accept_(m))) return false;
  const char* kind = message_kind(m);  // one of its texts, told apart by address
  if (kind == previous_kind_ || (fed_ == 0 && is_assistant(m))) return false;
  previous_kind_ = kind;
  const bool assistant = is_assistant(m);
  for (std::size_t j = 0; j < m.content.size(); ++j) {
    const MessageContent& item = m.content[j];
    if (const auto* text = std::get_if<TextContent>(&item)) {
      if (assistant && ((j > 0 && std::holds_alternative<TextContent>(m.content[j - 1])) ||
                        trailing_whitespace_bytes(text->text) > 0)) {
        return false;
      }
    } else if (const auto* request = std::get_if<ToolRequest>(&item)) {
      if (!assistant || open_.size() == kMostOpen || std::ranges::find(open_, request->id) != open_.end()) return false;
      open_.push_back(request->id);
    } else if (const auto* response = std::get_if<ToolResponse>(&item)) {
      const auto call = std::ranges::find(open_, response->id);
      if (assistant || call == open_.end()) return false;
      if (response->tool_result && !has_visible_content(*response->tool_result)) return false;
      open_.erase(call);
    } else if (std::holds_alternative<ThinkingContent>(item) || std::holds_alternative<RedactedThinkingContent>(item)) {
      if (!assistant) return false;
      if (auto key = signed_block_key(item)) {
        // By digest: two blocks that only share one count as repeated, which sends the
        // conversation to the repair, never the other way round.
        signed_ = true;
        if (!signed_digests_.insert(std::hash<std::string>{}(*key)).second) return false;
      }
    } else if (assistant || std::holds_alternative<ToolConfirmationRequest>(item)) {
      return false;
    }
  }
  return true;
}

RepairScan RepairScanner::result() const {
  RepairScan scan;
  scan.prefixes = prefixes_;
  if (stopped_ || fed_ == 0) return scan;
  if (open_.empty() && !signed_ && fed_ != scan.prefixes.front()) {
    std::shift_right(scan.prefixes.begin(), scan.prefixes.end(), 1);
    scan.prefixes.front() = fed_;
  }
  scan.whole = open_.empty() && !last_assistant_;
  return scan;
}

RepairScan scan_for_repair(std::span<const Message> messages, bool (*accept)(const Message&)) {
  RepairScanner scanner(accept);
  scanner.feed(messages);
  return scanner.result();
}

bool needs_no_repair(std::span<const Message> messages) { return scan_for_repair(messages).whole; }

bool joins_repaired_prefix(std::span<const Message> prefix, std::span<const Message> rest, std::span<const Message> extra,
                           std::span<const Message> repaired) {
  if (prefix.empty() || repaired.empty() || message_kind(prefix.back()) == message_kind(repaired.front())) return false;
  // The repair drops an unanswered call by its id, wherever a call of that id stands.
  std::vector<std::string_view> unanswered;
  for (const auto part : {rest, extra}) {
    for (const auto& m : part) {
      if (!m.metadata.agent_visible) continue;
      for (const auto& item : m.content) {
        if (const auto* request = std::get_if<ToolRequest>(&item)) {
          unanswered.push_back(request->id);
        } else if (const auto* response = std::get_if<ToolResponse>(&item)) {
          if (const auto call = std::ranges::find(unanswered, response->id); call != unanswered.end()) unanswered.erase(call);
        }
      }
    }
  }
  if (unanswered.empty()) return true;
  return std::ranges::none_of(prefix, [&](const Message& m) {
    return std::ranges::any_of(m.content, [&](const MessageContent& item) {
      const auto* request = std::get_if<ToolRequest>(&item);
      return request != nullptr && std::ranges::find(unanswered, request->id) != unanswered.end();
    });
  });
}

std::vector<Message> merge_consecutive_messages(std::vector<Message> messages, bool forced) {
  Notes notes;
  merge_consecutive(messages, notes, forced);
  return messages;
}

}  // namespace zelvo_provider_types
