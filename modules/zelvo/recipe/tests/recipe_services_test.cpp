/*
 * Exercises the recipe helpers through their public functions: links, path ids, the directory
 * listing, template rendering and validation. Most tests start from `sample_recipe()`, whose three
 * parameters cover the useful cases: `version` must be supplied, while `tone` and `branch` have
 * defaults. Expected error texts are compared word for word, so rewording a message in the library
 * means changing it here too. Only the listing test touches the disk and the environment; the
 * others work on values in memory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "platform/environment.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/base64.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo/recipe/local_recipes.hpp"
#include "zelvo/recipe/recipe_deeplink.hpp"
#include "zelvo/recipe/recipe_render.hpp"

namespace zelvo::recipe {
namespace {

// Builds a parameter with every field a test may care about. By default it is required and has no
// default value, which is the combination that makes rendering ask for it.
RecipeParameter parameter(std::string key, std::optional<std::string> default_value = std::nullopt,
                          RecipeParameterRequirement requirement = RecipeParameterRequirement::Required) {
  RecipeParameter p;
  p.key = std::move(key);
  p.requirement = requirement;
  // Reads `p.key`, not `key`, because the argument was moved from two lines above.
  p.description = "what " + p.key + " is";
  p.default_value = std::move(default_value);
  return p;
}

Recipe sample_recipe() {
  Recipe r;
  r.title = "Release notes";
  r.description = "Writes the notes of a release";
  r.instructions = "Write the notes for {{ version }} in {{ tone }} words.";
  // `branch` is a real template variable, while `{{ $HOME }}` is not a valid expression and has to
  // come through rendering unchanged. The validation test relies on `branch` being used here:
  // dropping its definition must be reported.
  r.prompt = "Start with the branch {{ branch }}; the shell may print {{ $HOME }}.";
  r.parameters = std::vector<RecipeParameter>{parameter("version"), parameter("tone", "plain"), parameter("branch", "main")};
  r.settings = Settings{.zelvo_provider = "alpha", .zelvo_model = "model-a", .temperature = std::nullopt, .max_turns = std::nullopt};
  return r;
}

// Percent-encodes the characters that standard Base64 has beyond the URL-safe one.
std::string percent_encoded(std::string_view text) {
  // For example "a+b=" becomes "a%2Bb%3D".
  std::string out;
  for (char c : text) {
    if (c == '+') out += "%2B";
    else if (c == '/') out += "%2F";
    else if (c == '=') out += "%3D";
    else out += c;
  }
  return out;
}

TEST(RecipeDeeplink, RoundTripsAndTakesThePaddedStandardForm) {
  const Recipe recipe = sample_recipe();
  const std::string link = encode_recipe_deeplink(recipe);
  // The three characters are the ones a URL would need escaped, so a link can be pasted into a
  // query as it is.
  EXPECT_EQ(link.find_first_of("+/="), std::string::npos) << link;
  EXPECT_EQ(decode_recipe_deeplink(link), recipe);

  // The same JSON in the standard alphabet, with padding, has to decode to the same recipe, both
  // as it is and after a URL layer has percent-encoded it.
  const std::string json = zelvo_common::to_compact_json(recipe);
  const std::string standard = zelvo_common::base64_encode(json);
  EXPECT_EQ(decode_recipe_deeplink(standard), recipe);
  EXPECT_EQ(decode_recipe_deeplink(percent_encoded(standard)), recipe);
}

TEST(RecipeDeeplink, RefusesWhatIsNoEncodedRecipe) {
  const std::string link = encode_recipe_deeplink(sample_recipe());
  // The cases fail at different depths: some are not decodable at all, others decode to bytes that
  // are not text, to JSON of the wrong shape, or to a recipe with something after it. Each must
  // give nullopt and not a partial recipe. The cut link loses three characters, or 18 bits, so the
  // closing brace of the JSON is gone whatever the length was.
  const struct {
    std::string label;
    std::string payload;
  } cases[] = {
      {"empty", ""},
      {"not base64", "%%%not-a-link%%%"},
      {"a JSON array", zelvo_common::base64url_encode_unpadded("[1,2]")},
      {"JSON that is no recipe", zelvo_common::base64url_encode_unpadded(R"({"title":3})")},
      {"trailing text after the recipe", zelvo_common::base64url_encode_unpadded(
                                             zelvo_common::to_compact_json(sample_recipe()) + " x")},
      {"bytes that are not UTF-8", zelvo_common::base64url_encode_unpadded("\xff\xfe")},
      {"a cut link", link.substr(0, link.size() - 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_recipe_deeplink(c.payload), std::nullopt) << c.label;
}

TEST(RecipeIds, SipHashMatchesTheReferenceVectorsAndIdsAreSixteenDigits) {
  // The published SipHash-2-4 vectors: key 00..0f, messages of 0 and 15 bytes 00, 01, ...
  const std::uint64_t k0 = 0x0706050403020100ULL;
  // The sixteen key bytes are read as two little-endian words, so byte 08 is the lowest of `k1`
  // and 0f its highest.
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(sip_hash("", k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  std::string fifteen;
  // Fifteen bytes make one full eight-byte word and seven left over, which together with the
  // length byte exactly fill the last block.
  for (char c = 0; c < 15; ++c) fifteen.push_back(c);
  EXPECT_EQ(sip_hash(fifteen, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
  // Eight bytes end on a word boundary, so the last block carries nothing but the length.
  std::string eight(fifteen.substr(0, 8));
  EXPECT_EQ(sip_hash(eight, k0, k1, 2, 4), 0x93f5f5799a932462ULL);

  std::string id = recipe_id_for_path("/home/user/.zelvo/recipes/notes.yaml");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(id, recipe_id_for_path("/home/user/.zelvo/recipes/notes.yaml"));
  // The id comes from the spelling of the path, not from the file it leads to: a doubled slash
  // gives another id. Whoever looks up an id must therefore hash the same spelling the listing
  // uses.
  EXPECT_NE(id, recipe_id_for_path("/home/user/.zelvo/recipes//notes.yaml"));
  // The id is the 1-3 digest over the text and the closing 0xFF byte, zero keys.
  EXPECT_EQ(id, fmt::format("{:016x}", sip_hash(std::string("/home/user/.zelvo/recipes/notes.yaml") + '\xff', 0, 0, 1, 3)));
}

TEST(LocalRecipes, ListsYamlAndJsonFilesOfTheRecipePathAndFindsThemById) {
  zelvo_testing::TempDir dir;
  const auto first = dir.path() / "first";
  const auto second = dir.path() / "second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  // The search directories are expected in canonical form, and the temporary directory may itself
  // lie behind a symbolic link, so the comparisons below use the resolved path.
  const auto canonical_first = std::filesystem::canonical(first);
  dir.write("first/notes.yaml", "title: Notes\ndescription: d\ninstructions: write\n");
  // The `.yml` file holds a valid recipe, so its absence from the titles can only come from its
  // extension. The broken file next to it must be skipped without spoiling the rest of the list.
  dir.write("first/notes.yml", "title: Ignored\ndescription: d\ninstructions: write\n");
  dir.write("first/broken.yaml", "title: [unclosed\n");
  // This recipe sits under a `recipe` key and has a prompt but no instructions; both are accepted.
  dir.write("second/wrapped.json", R"({"recipe": {"title": "Wrapped", "description": "d", "prompt": "go"}})");
  // The doubled separator leaves an empty entry in the middle, which is expected below as an empty
  // path in the search list.
  platform::ScopedEnv path("ZELVO_RECIPE_PATH", first.string() + ";;" + second.string());

  const auto dirs = recipe_search_dirs();
  EXPECT_NE(std::ranges::find(dirs, canonical_first), dirs.end());
  EXPECT_NE(std::ranges::find(dirs, std::filesystem::path()), dirs.end());
  EXPECT_TRUE(std::ranges::is_sorted(dirs));

  std::vector<std::string> titles;
  for (const auto& local : list_local_recipes()) {
    // The listing may also cover directories outside this test, so only recipes from the two
    // created here are compared.
    if (local.path.parent_path().filename() == "first" || local.path.parent_path().filename() == "second") {
      titles.push_back(local.recipe.title);
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Notes", "Wrapped"}));

  const auto notes = canonical_first / "notes.yaml";
  EXPECT_EQ(find_local_recipe_by_id(recipe_id_for_path(notes.string())), notes);
  // The file exists, but an id resolves only to a file the listing would show.
  EXPECT_EQ(find_local_recipe_by_id(recipe_id_for_path((canonical_first / "notes.yml").string())), std::nullopt);
  EXPECT_EQ(find_local_recipe_by_id("0000000000000000"), std::nullopt);
  EXPECT_FALSE(load_recipe_file(canonical_first / "missing.yaml").has_value());
  EXPECT_EQ(default_recipe_dir(false), std::filesystem::current_path() / ".zelvo" / "recipes");
}

TEST(RecipeRendering, FillsTheValuesOverTheDefaultsAndLeavesOtherBracesAlone) {
  // `version` has no default and must come from the values, `tone` is given and beats its default
  // "plain", and `branch` is left out so that "main" is used.
  auto outcome = render_recipe_with_values(sample_recipe(), "/recipes", {{"version", "2.1"}, {"tone", "few"}});
  ASSERT_TRUE(std::holds_alternative<Recipe>(outcome));
  const auto& rendered = std::get<Recipe>(outcome);
  EXPECT_EQ(rendered.instructions, "Write the notes for 2.1 in few words.");
  EXPECT_EQ(rendered.prompt, "Start with the branch main; the shell may print {{ $HOME }}.");
  EXPECT_EQ(rendered.title, "Release notes");
  // Rendering replaces text only; the definitions stay in the result as they were.
  EXPECT_EQ(rendered.parameters, sample_recipe().parameters);

  Recipe located;
  located.title = "t";
  // `recipe_dir` is filled from the directory argument, without a parameter definition or a
  // supplied value.
  located.instructions = "Read {{ recipe_dir }}/notes.md";
  auto with_dir = render_recipe_with_values(located, "/srv/recipes", {});
  ASSERT_TRUE(std::holds_alternative<Recipe>(with_dir));
  EXPECT_EQ(std::get<Recipe>(with_dir).instructions, "Read /srv/recipes/notes.md");
}

TEST(RecipeRendering, ReportsMissingValuesAndFailures) {
  auto missing = render_recipe_with_values(sample_recipe(), "/recipes", {{"tone", "few"}});
  // Only `version` is reported: `tone` was supplied and `branch` falls back to its default.
  EXPECT_EQ(missing, RenderOutcome(MissingParameters{{"version"}}));

  Recipe broken;
  broken.title = "t";
  // An unclosed block is an error of the template itself, so it is reported as a failure and not
  // as a missing `version`.
  broken.instructions = "{% if version %}never closed";
  auto failed = render_recipe_with_values(broken, "/recipes", {});
  ASSERT_TRUE(std::holds_alternative<RenderFailure>(failed));
  EXPECT_TRUE(std::get<RenderFailure>(failed).message.starts_with("Failed to render the recipe "))
      << std::get<RenderFailure>(failed).message;
}

TEST(RecipeRendering, WrapsOnlyExpressionsThatDoNotCompile) {
  EXPECT_EQ(wrap_unparsable_expressions("a {{ name }} b {{ name | upper }}"), "a {{ name }} b {{ name | upper }}");
  // Only the opening braces are replaced, by an expression that prints them. The closing pair then
  // stands outside any expression as plain text, so rendering gives back `{{ $HOME }}`.
  EXPECT_EQ(wrap_unparsable_expressions("run {{ $HOME }} and {{ $HOME }}"),
            R"(run {{ "{{" }} $HOME }} and {{ "{{" }} $HOME }})");
  // Empty expressions do not compile either, with or without a space inside, and are wrapped the
  // same way.
  EXPECT_EQ(wrap_unparsable_expressions("{{}} {{ }}"), R"({{ "{{" }}}} {{ "{{" }} }})");
  EXPECT_EQ(wrap_unparsable_expressions("split {{ a\n}} here"), "split {{ a\n}} here");
}

TEST(RecipeValidation, NamesTheFirstProblem) {
  // Each case changes its own fresh copy of the sample, so one case cannot disturb the next and
  // the unchanged sample is known to pass.
  auto with = [](auto change) {
    Recipe r = sample_recipe();
    change(r);
    return validate_recipe(r);
  };
  EXPECT_TRUE(validate_recipe(sample_recipe()).has_value());
  const struct {
    std::string label;
    std::expected<void, std::string> result;
    std::string expected;
  } cases[] = {
      {"no instructions or prompt",
       with([](Recipe& r) {
         // Instructions made of spaces alone count as absent.
         r.instructions = "  ";
         r.prompt.reset();
         r.parameters.reset();
       }),
       "Recipe must specify at least one of `instructions` or `prompt`."},
      {"a variable without a definition", with([](Recipe& r) { r.parameters->pop_back(); }),
       "Missing definitions for parameters in the recipe file: branch."},
      {"a key twice", with([](Recipe& r) { r.parameters->push_back(parameter("tone", "x")); }),
       "Duplicate parameter definition: tone."},
      {"an optional parameter without default",
       with([](Recipe& r) { r.parameters->push_back(parameter("extra", std::nullopt, RecipeParameterRequirement::Optional)); }),
       "Optional parameters missing default values in the recipe: extra. Please provide defaults."},
      {"a file parameter with a default",
       with([](Recipe& r) { r.parameters->front().input_type = RecipeParameterInputType::File, r.parameters->front().default_value = "/etc/passwd"; }),
       "File parameters cannot have default values to avoid importing sensitive user files: version"},
      {"no retries", with([](Recipe& r) { r.retry = RetryConfig{}; }),
       "Invalid retry configuration: max_retries must be greater than 0"},
      {"an empty schema", with([](Recipe& r) { r.response = Response{nlohmann::ordered_json::object()}; }),
       "Empty JSON schema is not allowed"},
      {"too many parameters",
       with([](Recipe& r) {
         // The sample's 3 parameters and these 30 make 33, one over the limit. The keys differ and
         // have defaults, so neither the duplicate check nor the check for defaults can answer
         // first.
         for (int i = 0; i < 30; ++i) r.parameters->push_back(parameter("p" + std::to_string(i), "x"));
       }),
       "Recipe has 33 parameters but the maximum is 32."},
  };
  for (const auto& c : cases) {
    // Asserted before `error()` is read, since an `expected` that holds a value has no error to
    // read.
    ASSERT_FALSE(c.result.has_value()) << c.label;
    EXPECT_EQ(c.result.error(), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace zelvo::recipe
