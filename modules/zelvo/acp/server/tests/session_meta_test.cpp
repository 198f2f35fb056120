/*
 * Checks the JSON that build_load_session_meta makes from a session and its extension results:
 * which keys appear, in which order, and what they hold. Json is ordered_json, which keeps
 * insertion order, so comparing the key lists also fixes the order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/acp/server/session_meta.hpp"

namespace zelvo::acp {
namespace {

using Json = nlohmann::ordered_json;

// Top-level keys only, in the order they were inserted.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(SessionMeta, APlainSessionHasOnlyItsExtensionResultsAndDirectory) {
  session::Session plain;
  plain.working_dir = "/work/project";
  auto meta = build_load_session_meta(plain, {});
  // An unset recipe and unset values leave their keys out, while an empty result list still gives
  // an empty array.
  EXPECT_EQ(keys(meta), (std::vector<std::string>{"extensionResults", "workingDir"}));
  EXPECT_EQ(meta["extensionResults"], Json::array());
  EXPECT_EQ(meta["workingDir"], "/work/project");
}

TEST(SessionMeta, TheRecipeItsValuesAndEachExtensionsOutcomeAreListed) {
  session::Session with_recipe;
  // A lone 0xFF byte is not valid UTF-8; the path comes out with U+FFFD, the bytes EF BF BD, in
  // its place.
  with_recipe.working_dir = std::string("/work/caf\xff");
  recipe::Recipe recipe;
  recipe.title = "Weekly report";
  recipe.description = "Summarise the week";
  recipe.prompt = "Write it for {{ team }}";
  with_recipe.recipe = recipe;
  with_recipe.user_recipe_values = std::map<std::string, std::string>{{"team", "Norrick"}};
  std::vector<agents::ExtensionLoadResult> results = {{"developer", true, std::nullopt},
                                                      {"files", false, std::string("spawn failed")}};
  auto meta = build_load_session_meta(with_recipe, results);
  EXPECT_EQ(keys(meta), (std::vector<std::string>{"recipe", "userRecipeValues", "extensionResults", "workingDir"}));
  EXPECT_EQ(keys(meta["recipe"]), (std::vector<std::string>{"version", "title", "description", "prompt"}));
  EXPECT_EQ(meta["recipe"]["title"], "Weekly report");
  EXPECT_EQ(meta["userRecipeValues"], Json({{"team", "Norrick"}}));
  EXPECT_EQ(meta["extensionResults"],
            Json::parse(R"([{"name":"developer","success":true},{"name":"files","success":false,"error":"spawn failed"}])"));
  EXPECT_EQ(meta["workingDir"], "/work/caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace zelvo::acp
