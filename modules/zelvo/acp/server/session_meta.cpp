/*
 * Keys are inserted one by one into ordered JSON, so the order of the statements below is the
 * order the client receives.
 */
#include "zelvo/acp/server/session_meta.hpp"

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/recipe/recipe.hpp"

namespace zelvo::acp {

nlohmann::ordered_json build_load_session_meta(const session::Session& session,
                                               const std::vector<agents::ExtensionLoadResult>& results) {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  if (session.recipe) {
    meta["recipe"] = zelvo_common::to_json_value(*session.recipe);
  }
  if (session.user_recipe_values) {
    auto values = nlohmann::ordered_json::object();
    // The value is made valid UTF-8 first because nlohmann's dump throws by default on invalid
    // bytes; the working directory gets the same treatment below.
    for (const auto& [name, value] : *session.user_recipe_values) values[name] = zelvo_common::to_valid_utf8(value);
    meta["userRecipeValues"] = std::move(values);
  }
  // With no results the key is still written, holding an empty array.
  auto listed = nlohmann::ordered_json::array();
  for (const auto& result : results) listed.push_back(zelvo_common::to_json_value(result));
  meta["extensionResults"] = std::move(listed);
  meta["workingDir"] = zelvo_common::to_valid_utf8(session.working_dir.string());
  return meta;
}

}  // namespace zelvo::acp
