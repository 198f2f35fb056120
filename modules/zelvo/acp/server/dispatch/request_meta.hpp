#pragma once

// Reading the keys of a request's `_meta`: null counts as absent, a key of the wrong type is an
// invalid-params error naming the key. The tag pairs of new sessions and of the session list
// follow one set of checks.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvo-jsonrpc/message.hpp"

namespace zelvo::acp {

template <class T>
using MetaResult = std::expected<T, zelvo_jsonrpc::ErrorObject>;

// The value of `key`, none when the meta, or the key, is absent or null.
const nlohmann::ordered_json* meta_value(const std::optional<nlohmann::ordered_json>& meta, std::string_view key);

MetaResult<std::optional<std::string>> meta_string(const std::optional<nlohmann::ordered_json>& meta, std::string_view key);
MetaResult<std::optional<bool>> meta_bool(const std::optional<nlohmann::ordered_json>& meta, std::string_view key);

inline constexpr std::size_t kMaxTags = 16;
inline constexpr std::size_t kMaxTagKeyBytes = 128;
inline constexpr std::size_t kMaxTagValueBytes = 1024;

// The "tags" object as (key, value) pairs in the request's order; none given, no pairs.
MetaResult<std::vector<std::pair<std::string, std::string>>> meta_tags(const std::optional<nlohmann::ordered_json>& meta);

}  // namespace zelvo::acp
