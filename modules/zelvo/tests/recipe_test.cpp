#include <gtest/gtest.h>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo-common/yaml_writer.hpp"
#include "zelvo/recipe/recipe.hpp"

using namespace zelvo::recipe;
using nlohmann::ordered_json;
using zelvo_common::to_compact_json;

namespace {

template <class T, class E>
std::string error_of(const std::expected<T, E>& r) {
  if (r) return "(read without error)";
  if constexpr (std::is_same_v<E, std::string>) {
    return r.error();
  } else {
    return r.error().message;
  }
}

}  // namespace

TEST(Recipe, ReadsFromJsonAndWritesBack) {
  auto r = recipe_from_json_text(
      R"({"title":"t","description":"d","extensions":[{"type":"builtin","name":"developer"}],"activities":["a"]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_compact_json(*r),
            R"({"version":"1.0.0","title":"t","description":"d","extensions":[{"type":"builtin","name":"developer",)"
            R"("description":"","display_name":null,"timeout":null,"bundled":null}],"activities":["a"]})");
  EXPECT_EQ(error_of(recipe_from_json_text(R"({"title":"t"})")), "missing field `description` at line 1 column 13");
}
