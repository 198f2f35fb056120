/*
 * Counts tokens with a shared encoder and remembers each count under a digest of the text, so that
 * a repeated text is not encoded again. The chat and tool estimates build a short string for each
 * part, send it through count_tokens and add fixed overheads, so they use the same cache. The
 * cache has its own mutex and is owned by one counter, while the encoder may be shared by many. A
 * counter that has been moved from has no cache and must not be used until it is assigned again.
 */
#include "zelvo-context-management/token_counter.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <variant>

#include "blake3.h"
#include "zelvo-common/lru_map.hpp"
#include "zelvo-context-management/bpe_encoder.hpp"
#include "zelvo-context-management/result_text.hpp"

namespace zelvo_context_management {

namespace pt = zelvo_provider_types;

TokenCacheKey TokenCacheKey::of(std::string_view text) {
  TokenCacheKey key;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  // Asks for as many bytes as the array holds, the full 32.
  blake3_hasher_finalize(&hasher, key.digest.data(), key.digest.size());
  key.length = text.size();
  return key;
}

std::size_t TokenCacheKeyHash::operator()(const TokenCacheKey& key) const noexcept {
  // The digest is already uniformly distributed.
  std::size_t h = 0;
  // Takes the leading bytes of the digest. Copying them avoids reading the byte array through a
  // pointer of another type.
  std::memcpy(&h, key.digest.data(), sizeof h);
  return h ^ key.length;
}

// Kept behind a pointer because a mutex cannot be moved and the counter can. It also lets the
// const counting methods update the cache. `mutex` guards `entries`, while `encodings` is atomic
// and read without the lock.
struct TokenCounter::Cache {
  std::mutex mutex;
  zelvo_common::LruMap<TokenCacheKey, std::size_t, TokenCacheKeyHash> entries{kCacheCapacity};
  std::atomic<std::size_t> encodings{0};
};

TokenCounter::TokenCounter(std::shared_ptr<const BpeEncoder> encoder)
    : encoder_(std::move(encoder)), cache_(std::make_unique<Cache>()) {}
// The move operations and the destructor are defined here, where Cache is complete. In the header
// it is only declared, and unique_ptr could not delete it.
TokenCounter::TokenCounter(TokenCounter&&) noexcept = default;
TokenCounter& TokenCounter::operator=(TokenCounter&&) noexcept = default;
TokenCounter::~TokenCounter() = default;

std::size_t TokenCounter::count_tokens(std::string_view text) const {
  // Hashing and encoding happen outside the lock; two threads missing on the same text both
  // encode it and store the same count.
  auto key = TokenCacheKey::of(text);
  {
    // Even a hit needs the exclusive lock, because the lookup also marks the entry as the most
    // recently used.
    std::lock_guard lock(cache_->mutex);
    if (auto hit = cache_->entries.get(key)) return *hit;
  }
  auto count = encoder_->count(text);
  // Relaxed order is enough, as no other data depends on this number. Threads that miss on the
  // same text each add one, so it can exceed the number of distinct texts.
  cache_->encodings.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(cache_->mutex);
  cache_->entries.put(key, count);
  return count;
}

std::size_t TokenCounter::cached_texts() const {
  std::lock_guard lock(cache_->mutex);
  return cache_->entries.size();
}

bool TokenCounter::is_cached(std::string_view text) const {
  auto key = TokenCacheKey::of(text);
  std::lock_guard lock(cache_->mutex);
  return cache_->entries.contains(key);
}

std::size_t TokenCounter::encodings() const { return cache_->encodings.load(std::memory_order_relaxed); }

namespace {

constexpr std::size_t kPerMessage = 4;
constexpr std::size_t kPerSystemPrompt = 4;
constexpr std::size_t kPerRequest = 3;
constexpr std::size_t kPerTool = 7;
constexpr std::size_t kPerPropertyList = 3;
constexpr std::size_t kPerProperty = 3;
constexpr std::size_t kPerEnumValue = 3;
constexpr std::size_t kPerToolList = 12;

// Only dots at the end go: "a.b.." becomes "a.b" and "..." becomes empty. The result is a view
// into the caller's text.
std::string_view without_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// A value that is no object, a missing member and a member that is no string all give an empty
// view. Otherwise the view points into `value` and must not outlive it.
std::string_view string_member(const nlohmann::ordered_json& value, const char* name) {
  if (!value.is_object()) return {};
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// A tool call's arguments as the count sees them: "None" without an arguments object, else the
// object's compact JSON inside "Some(...)".
std::string arguments_notation(const std::optional<nlohmann::ordered_json>& arguments) {
  if (!arguments || !arguments->is_object()) return "None";
  // The replace handler puts a replacement character where a string holds invalid UTF-8. The
  // default handler would throw and end the whole count.
  return "Some(" + arguments->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ")";
}

}  // namespace

std::size_t TokenCounter::count_chat_tokens(std::string_view system_prompt, std::span<const pt::Message> messages,
                                            std::span<const pt::mcp::Tool> tools) const {
  std::size_t total = 0;
  if (!system_prompt.empty()) total += count_tokens(system_prompt) + kPerSystemPrompt;
  for (const auto& message : messages) {
    // Skipped before the overhead is added, so a hidden message costs nothing.
    if (!message.metadata.agent_visible) continue;
    total += kPerMessage;
    for (const auto& item : message.content) {
      // Items other than text, tool requests and tool responses match no branch and add nothing,
      // though their message still costs its 4.
      if (const auto* text = std::get_if<pt::TextContent>(&item)) {
        total += count_tokens(text->text);
      } else if (const auto* request = std::get_if<pt::ToolRequest>(&item)) {
        if (!request->tool_call) continue;
        total += count_tokens(request->id + ":" + request->tool_call->name + ":" +
                              arguments_notation(request->tool_call->arguments));
      } else if (const auto* response = std::get_if<pt::ToolResponse>(&item)) {
        if (!response->tool_result) continue;
        // A result without any text, such as one holding only an image, gives no joined string and
        // adds nothing.
        if (const auto joined = joined_result_text(*response->tool_result)) total += count_tokens(*joined);
      }
    }
  }
  if (!tools.empty()) total += count_tokens_for_tools(tools);
  return total + kPerRequest;
}

std::size_t TokenCounter::count_tokens_for_tools(std::span<const pt::mcp::Tool> tools) const {
  if (tools.empty()) return 0;
  std::size_t total = 0;
  for (const auto& tool : tools) {
    auto description = without_trailing_dots(tool.description ? std::string_view(*tool.description) : "");
    // The colon stays when there is no description, so a bare tool "shell" is counted as "shell:".
    total += kPerTool + count_tokens(tool.name + ":" + std::string(description));
    if (!tool.input_schema.is_object()) continue;
    auto properties = tool.input_schema.find("properties");
    // A missing, malformed or empty property list does not even cost kPerPropertyList.
    if (properties == tool.input_schema.end() || !properties->is_object() || properties->empty()) continue;
    total += kPerPropertyList;
    for (const auto& [key, value] : properties->items()) {
      auto line = key + ":" + std::string(string_member(value, "type")) + ":" +
                  std::string(without_trailing_dots(string_member(value, "description")));
      auto c = count_tokens(line);
      auto values = value.is_object() ? value.find("enum") : value.end();
      // For a value that is no object, find was never called, so the object test comes first.
      if (value.is_object() && values != value.end() && values->is_array()) {
        // An enumeration takes the place of the property's own overhead.
        total += c;
        for (const auto& element : *values) {
          // For ["fast", 3, "careful", null] this adds 3 twice plus the tokens of the two strings.
          // An empty array leaves just the property's line.
          if (element.is_string()) total += kPerEnumValue + count_tokens(element.get_ref<const std::string&>());
        }
      } else {
        total += kPerProperty + c;
      }
    }
  }
  return total + kPerToolList;
}

boost::asio::awaitable<std::expected<TokenCounter, std::string>> create_token_counter() {
  // There is no suspension point here, so the thread running the coroutine is held while the
  // encoder is built or waited for.
  co_return TokenCounter(shared_o200k_encoder());
}

}  // namespace zelvo_context_management
