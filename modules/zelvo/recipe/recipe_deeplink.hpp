#pragma once

// The one-line form in which a recipe is shared: its compact JSON text as URL-safe Base64 without
// padding. Decoding also takes standard Base64 with padding, percent-encoded or not, as links
// that passed through other hands may carry it.

#include <optional>
#include <string>
#include <string_view>

#include "zelvo/recipe/recipe.hpp"

namespace zelvo::recipe {

// The one text every failed decoding gives; what failed is not told.
inline constexpr std::string_view kDeeplinkDecodeFailure = "Failed to decode recipe deeplink";

std::string encode_recipe_deeplink(const Recipe& recipe);

// None when the text is neither form, or its bytes are not UTF-8 JSON of one recipe.
std::optional<Recipe> decode_recipe_deeplink(std::string_view payload);

}  // namespace zelvo::recipe
