#pragma once

// The conversation so far that a live voice interaction is opened with: the newest part of the
// session's user-visible transcript that fits 128 entries and 8192 tokens.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "zelvo-provider-types/message.hpp"

namespace zelvo_context_management {

class TokenCounter;

struct TranscriptEntry {
  zelvo_provider_types::Role role = zelvo_provider_types::Role::User;
  std::string text;
  bool operator==(const TranscriptEntry&) const = default;
};

inline constexpr std::size_t kTranscriptWindowEntries = 128;
inline constexpr std::size_t kTranscriptWindowTokens = 8192;

// One entry per user-visible message, in order: its role and its text items meant for the user
// (an item whose annotations name an audience only when that includes the user) concatenated
// without separators. Messages whose text is empty or only white space make no entry.
std::vector<TranscriptEntry> transcript_entries(std::span<const zelvo_provider_types::Message> messages);

// The newest entries, oldest first, taken from the newest backwards while they fit: at most 128
// entries, and at most 8192 tokens in all. The first entry that does not fit ends the window,
// even when older ones would.
std::vector<TranscriptEntry> recent_transcript_window(std::span<const TranscriptEntry> entries,
                                                      const TokenCounter& counter);

}  // namespace zelvo_context_management
