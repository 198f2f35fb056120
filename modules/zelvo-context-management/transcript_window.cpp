/*
 * Turns session messages into plain entries of role and text, then cuts out the newest run of
 * entries that fits the entry and token limits. Both steps work on spans they only read and return
 * new vectors, so no state is kept between calls.
 */
#include "zelvo-context-management/transcript_window.hpp"

#include <algorithm>
#include <variant>

#include "zelvo-common/text.hpp"
#include "zelvo-context-management/token_counter.hpp"

namespace zelvo_context_management {

namespace pt = zelvo_provider_types;

namespace {

bool meant_for_user(const pt::TextContent& item) {
  if (!item.annotations || !item.annotations->audience) return true;
  const auto& audience = *item.annotations->audience;
  // An audience list that is present but empty matches nobody, so such an item is left out.
  return std::find(audience.begin(), audience.end(), pt::Role::User) != audience.end();
}

}  // namespace

std::vector<TranscriptEntry> transcript_entries(std::span<const pt::Message> messages) {
  std::vector<TranscriptEntry> entries;
  for (const auto& message : messages) {
    if (!message.metadata.user_visible) continue;
    std::string text;
    for (const auto& item : message.content) {
      if (const auto* t = std::get_if<pt::TextContent>(&item); t != nullptr && meant_for_user(*t)) text += t->text;
    }
    if (zelvo_common::trim_whitespace(text).empty()) continue;
    entries.push_back({message.role, std::move(text)});
  }
  return entries;
}

std::vector<TranscriptEntry> recent_transcript_window(std::span<const TranscriptEntry> entries,
                                                      const TokenCounter& counter) {
  std::size_t tokens = 0;
  std::size_t taken = 0;
  while (taken < entries.size() && taken < kTranscriptWindowEntries) {
    auto count = counter.count_tokens(entries[entries.size() - 1 - taken].text);
    // A sum of exactly the limit still fits: with 8000 tokens taken, an entry of 192 goes in and
    // one of 193 ends the window. A newest entry that is too long by itself gives an empty window.
    if (tokens + count > kTranscriptWindowTokens) break;
    tokens += count;
    ++taken;
  }
  auto first = entries.end() - static_cast<std::ptrdiff_t>(taken);
  return {first, entries.end()};
}

}  // namespace zelvo_context_management
