#pragma once

// Recipe files on the user's machine: the directories searched for them, the files found there,
// and the id by which a client names one of them. Listing reads the disk: callers on an
// io_context hand it to the blocking threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/recipe/recipe.hpp"

namespace zelvo::recipe {

// Global: `recipes` in the agent's configuration directory; otherwise `.zelvo/recipes` under the
// current directory.
std::filesystem::path default_recipe_dir(bool global);

// ".", the entries of ZELVO_RECIPE_PATH (split at ";"), the global recipe directory,
// `.zelvo/recipes` and `.agents/recipes` under the current directory and `.agents/recipes` in the
// home directory; each made canonical where it exists, then sorted and without repeats.
std::vector<std::filesystem::path> recipe_search_dirs();

struct LocalRecipe {
  std::filesystem::path path;
  Recipe recipe;
};

// Every `.yaml` and `.json` file directly in the search directories that reads as a recipe:
// directory by directory, within one in the order the file system gives. A directory that cannot
// be read contributes nothing; a file that does not read is logged and skipped.
std::vector<LocalRecipe> list_local_recipes();

// The file's text read as a recipe (a top-level "recipe" key holds it, else the whole text); no
// template is expanded.
std::expected<Recipe, std::string> load_recipe_file(const std::filesystem::path& path);

// SipHash with `c` compression and `d` finalisation rounds over the 128-bit key (k0, k1).
std::uint64_t sip_hash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d);

// The id of a recipe file: 16 lowercase hexadecimal digits of SipHash-1-3 (zero keys) over the
// path's text followed by the byte 0xFF. The same file under another path text has another id.
std::string recipe_id_for_path(std::string_view path_text);

// The listed recipe file whose path has that id.
std::optional<std::filesystem::path> find_local_recipe_by_id(std::string_view id);

}  // namespace zelvo::recipe
