/*
 * Turns a recipe into its one-line shared text and back: compact JSON goes through URL-safe
 * Base64, and decoding tries that form before standard Base64.
 */
#include "zelvo/recipe/recipe_deeplink.hpp"

#include "zelvo-common/base64.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo-common/web_url.hpp"

namespace zelvo::recipe {

namespace {

std::optional<Recipe> recipe_from_bytes(const std::optional<std::string>& bytes) {
  if (!bytes || !zelvo_common::is_valid_utf8(*bytes)) return std::nullopt;
  auto recipe = recipe_from_json_text(*bytes);
  if (!recipe) return std::nullopt;
  return std::move(*recipe);
}

}  // namespace

std::string encode_recipe_deeplink(const Recipe& recipe) {
  return zelvo_common::base64url_encode_unpadded(zelvo_common::to_compact_json(recipe));
}

std::optional<Recipe> decode_recipe_deeplink(std::string_view payload) {
  // The payload is tried exactly as given first; one that decodes but does not read as a recipe
  // also falls through to the second form.
  if (auto recipe = recipe_from_bytes(zelvo_common::base64url_decode_unpadded(payload))) return recipe;
  std::string unescaped = zelvo_common::percent_decode(payload);
  if (!zelvo_common::is_valid_utf8(unescaped)) return std::nullopt;
  return recipe_from_bytes(zelvo_common::base64_decode(unescaped));
}

}  // namespace zelvo::recipe
