/*
 * Reads typed values out of an optional JSON metadata object. The typed readers share one lookup
 * that treats absent and null alike, so a missing value is a normal empty result, while a present
 * value of the wrong type becomes an invalid params error naming the problem.
 */
#include "zelvo/acp/server/dispatch/request_meta.hpp"

#include <algorithm>

#include "zelvo/acp/server/acp_error.hpp"

namespace zelvo::acp {

namespace {

using Json = nlohmann::ordered_json;

ErrorObject refused(std::string data) { return invalid_params(Json(std::move(data))); }

}  // namespace

// The returned pointer refers into the given metadata and is valid only while that stays alive and
// unchanged.
const Json* meta_value(const std::optional<Json>& meta, std::string_view key) {
  if (!meta || !meta->is_object()) return nullptr;
  auto it = meta->find(key);
  if (it == meta->end() || it->is_null()) return nullptr;
  return &*it;
}

// For the key "k", null gives an empty optional, "" gives a present empty string, and 5 gives the
// error "k must be a string".
MetaResult<std::optional<std::string>> meta_string(const std::optional<Json>& meta, std::string_view key) {
  const Json* value = meta_value(meta, key);
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(refused(std::string(key) + " must be a string"));
  return std::optional<std::string>(value->get<std::string>());
}

MetaResult<std::optional<bool>> meta_bool(const std::optional<Json>& meta, std::string_view key) {
  const Json* value = meta_value(meta, key);
  if (!value) return std::optional<bool>();
  if (!value->is_boolean()) return std::unexpected(refused(std::string(key) + " must be a boolean"));
  return std::optional<bool>(value->get<bool>());
}

MetaResult<std::vector<std::pair<std::string, std::string>>> meta_tags(const std::optional<Json>& meta) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const Json* tags = meta_value(meta, "tags");
  if (!tags) return pairs;
  if (!tags->is_object()) return std::unexpected(refused("tags must be an object"));
  // The limits are written out in the error texts, so changing a constant means changing its
  // message too.
  if (tags->size() > kMaxTags) return std::unexpected(refused("tags may have at most 16 entries"));
  for (const auto& [key, value] : tags->items()) {
    // Sizes count bytes, not characters: "é" takes two in UTF-8. The first bad entry rejects the
    // whole set, and pairs already collected are discarded.
    if (key.empty() || key.size() > kMaxTagKeyBytes) return std::unexpected(refused("tag keys must be 1-128 bytes"));
    if (!value.is_string()) return std::unexpected(refused("tag " + key + " must be a string"));
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > kMaxTagValueBytes) return std::unexpected(refused("tag " + key + " must be at most 1024 bytes"));
    pairs.emplace_back(key, text);
  }
  return pairs;
}

}  // namespace zelvo::acp
