#pragma once

// What a terminal command asks of session building: the options it parsed, the session id the
// identifier resolution gave, and the recipe its input produced. Moved into build_cli_session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvo-cli/tree/value_parsers.hpp"
#include "zelvo/recipe/recipe.hpp"

namespace zelvo_cli {

struct SessionBuilderConfig {
  std::optional<zelvo::recipe::Recipe> recipe;
  std::vector<std::string> extensions;  // "[name:]ENV=val command args..."
  std::vector<StreamableHttpExtension> streamable_http_extensions;
  std::vector<std::string> builtins;
  bool no_profile = false;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  // Required unless `no_session` or `resume` is set.
  std::optional<std::string> session_id;
  bool resume = false;
  // The command has already copied the session; building does not look at it.
  bool fork = false;
  bool no_session = false;
  std::optional<std::string> additional_system_prompt;
  std::optional<std::string> scheduled_job_id;
  std::optional<std::string> container;
  // Carried, not applied: the repetition limit is the tool inspection chain's own setting.
  std::optional<std::uint32_t> max_tool_repetitions;
  std::optional<std::uint32_t> max_turns;
  bool debug = false;
  bool interactive = false;
  bool quiet = false;
  bool stats = false;
  // Whether the line editor's completion data is filled once the extensions have started.
  bool refresh_completions = true;
  std::string output_format = "text";
};

}  // namespace zelvo_cli
