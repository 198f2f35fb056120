/*
 * Compares the texts of the prompt and extension commands character by character, with a plain
 * painter for the layout and a styled one for the colour codes. The functions under test return
 * strings, so no console or session is needed. The expected texts open with a line break and end
 * in a blank line.
 */
#include <gtest/gtest.h>

#include "zelvo-cli/session/output/command_listings.hpp"

using namespace zelvo_cli::output;

namespace {

const Painter kPlain(false);
const Painter kStyled(true);

zelvo_mcp::PromptArgument argument(std::string name, std::optional<bool> required,
                                   std::optional<std::string> description = std::nullopt) {
  zelvo_mcp::PromptArgument a;
  a.name = std::move(name);
  a.required = required;
  a.description = std::move(description);
  return a;
}

}  // namespace

TEST(CommandListings, PromptsInTheGivenOrder) {
  EXPECT_EQ(prompts_text({}, kPlain), "\n\n");
  // Neither names nor prompts are in alphabetical order here, so a listing that sorted them would
  // fail.
  const PromptListing listing = {{"zeta", {"b", "a"}}, {"alpha", {}}};
  EXPECT_EQ(prompts_text(listing, kPlain), "\n zeta\n  - b\n  - a\n alpha\n\n");
  EXPECT_EQ(prompts_text({{"x", {"p"}}}, kStyled), "\n \x1b[36mx\x1b[0m\n  - \x1b[36mp\x1b[0m\n\n");
}

TEST(CommandListings, PromptDetails) {
  PromptInfo bare{"review", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(prompt_info_text(bare, kPlain), "\n Prompt: review\n\n");

  // An argument list that is present but empty still prints its heading; only an absent one, as in
  // `bare`, leaves it out.
  PromptInfo empty_arguments{"review", "Reviews code", std::vector<zelvo_mcp::PromptArgument>{}, "developer"};
  EXPECT_EQ(prompt_info_text(empty_arguments, kPlain),
            "\n Extension: developer\n Prompt: review\n\n Reviews code\n\n Arguments:\n\n");

  PromptInfo full{"review", std::nullopt,
                  std::vector<zelvo_mcp::PromptArgument>{argument("path", true, "The file"), argument("depth", std::nullopt),
                                                         argument("style", false, "How")},
                  std::nullopt};
  // An argument that does not say whether it is required counts as optional. The blank after the
  // bracket stays even when there is no description, as in the line for "depth".
  EXPECT_EQ(prompt_info_text(full, kPlain),
            "\n Prompt: review\n\n Arguments:\n  path (required) The file\n  depth (optional) \n  style (optional) How\n\n");
  EXPECT_EQ(prompt_info_text(PromptInfo{"p", std::nullopt, std::vector{argument("a", true)}, std::nullopt}, kStyled),
            "\n Prompt: \x1b[1;36mp\x1b[0m\n\n Arguments:\n  \x1b[36ma\x1b[0m \x1b[1m(required)\x1b[0m \n\n");
}

TEST(CommandListings, ExtensionAndBuiltinOutcomes) {
  EXPECT_EQ(extension_success_text("fetch", kPlain), "\n  added extension `fetch`\n\n");
  EXPECT_EQ(extension_error_text("fetch", "no such command", kPlain),
            "\n  failed to add extension fetch\n\nno such command\n\n");
  EXPECT_EQ(builtin_success_text("developer", kPlain), "\n  added builtin: developer\n\n");
  // The names come as one string, and a comma in it is what turns "builtin" into "builtins"; the
  // error text follows the same rule.
  EXPECT_EQ(builtin_success_text("developer,memory", kPlain), "\n  added builtins: developer,memory\n\n");
  EXPECT_EQ(builtin_error_text("a,b", "boom", kPlain), "\n  failed to add builtins: a,b\n\nboom\n\n");
  EXPECT_EQ(builtin_error_text("a", "boom", kStyled),
            "\n  \x1b[31mfailed\x1b[0m to add builtin: \x1b[31ma\x1b[0m\n\n\x1b[2mboom\x1b[0m\n\n");
  EXPECT_EQ(builtin_success_text("a", kStyled), "\n  \x1b[32madded\x1b[0m builtin: \x1b[36ma\x1b[0m\n\n");
}
