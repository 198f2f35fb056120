#pragma once

// Token counts by the o200k_base encoding, whatever model a session uses: of one text, of a
// whole chat request and of a list of tool definitions. The counts are estimates for thresholds
// and usage records; nothing is sent to a model service on their account.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/mcp_tool.hpp"
#include "zelvo-provider-types/message.hpp"

namespace zelvo_context_management {

class BpeEncoder;

// What the token cache keys a text by: its BLAKE3 digest and its length in bytes. The text
// itself is not kept.
struct TokenCacheKey {
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t length = 0;

  static TokenCacheKey of(std::string_view text);
  bool operator==(const TokenCacheKey&) const = default;
};

struct TokenCacheKeyHash {
  std::size_t operator()(const TokenCacheKey& key) const noexcept;
};

class TokenCounter {
 public:
  static constexpr std::size_t kCacheCapacity = 1024;

  explicit TokenCounter(std::shared_ptr<const BpeEncoder> encoder);
  TokenCounter(TokenCounter&&) noexcept;
  TokenCounter& operator=(TokenCounter&&) noexcept;
  ~TokenCounter();

  // The o200k_base tokens of `text`, with special-token spellings counted as their one token.
  // Remembered for the 1024 most recently counted texts. Safe to call from several threads.
  std::size_t count_tokens(std::string_view text) const;

  // The estimate for one chat request: the system prompt (when not empty), the messages the
  // model sees, and the tool definitions.
  std::size_t count_chat_tokens(std::string_view system_prompt, std::span<const zelvo_provider_types::Message> messages,
                                std::span<const zelvo_provider_types::mcp::Tool> tools) const;

  // The estimate for a list of tool definitions; 0 for none.
  std::size_t count_tokens_for_tools(std::span<const zelvo_provider_types::mcp::Tool> tools) const;

  // Diagnostics: how many texts the cache holds, whether it holds `text` (without refreshing
  // it), and how many texts this counter has had to encode.
  std::size_t cached_texts() const;
  bool is_cached(std::string_view text) const;
  std::size_t encodings() const;

  const std::shared_ptr<const BpeEncoder>& encoder() const noexcept { return encoder_; }

 private:
  struct Cache;
  std::shared_ptr<const BpeEncoder> encoder_;
  std::unique_ptr<Cache> cache_;
};

// A new counter with an empty cache over the process's shared encoder; the first call builds
// the encoder and calls made meanwhile wait for it.
boost::asio::awaitable<std::expected<TokenCounter, std::string>> create_token_counter();

}  // namespace zelvo_context_management
