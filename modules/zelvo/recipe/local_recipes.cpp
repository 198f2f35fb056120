/*
 * Finds recipe files on disk, loads them and gives each a stable id made from its path.
 * Directories are gathered and deduplicated first, then each is scanned and its files parsed.
 * Nothing is cached: a lookup by id repeats the whole listing and hashes each path until one
 * matches, so files added or removed between two calls are noticed.
 */
#include "zelvo/recipe/local_recipes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/directories.hpp"
#include "platform/environment.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/text_file.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/config/app_dirs.hpp"

namespace zelvo::recipe {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> current_dir() {
  std::error_code ec;
  auto dir = fs::current_path(ec);
  if (ec) return std::nullopt;
  return dir;
}

// A path that does not exist cannot be made canonical and stays as written.
fs::path canonical_or_as_is(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// The recipes of one directory, or none when the directory cannot be read to its end.
std::optional<std::vector<LocalRecipe>> recipes_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<LocalRecipe> found;
  // A failed increment sets `ec` and turns the iterator into the end iterator, so the loop stops
  // as if finished; the check after the loop tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path path = it->path();
    const auto extension = path.extension().string();
    // The comparison is case-sensitive, and `.yml` is not accepted.
    if (extension != ".yaml" && extension != ".json") continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    auto recipe = load_recipe_file(path);
    if (!recipe) {
      zelvo_common::log_target("zelvo::recipe::local_recipes")
          ->error("Failed to load recipe from file {}: {}", path.string(), recipe.error());
      continue;
    }
    found.push_back({path, std::move(*recipe)});
  }
  if (ec) return std::nullopt;
  return found;
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return std::rotl(x, b); }

}  // namespace

fs::path default_recipe_dir(bool global) {
  // Without a configuration directory this becomes the relative path `recipes`.
  if (global) return config::resolve_app_dir(config::AppDirKind::Config).value_or(fs::path()) / "recipes";
  return current_dir().value_or(fs::path(".")) / ".zelvo" / "recipes";
}

std::vector<fs::path> recipe_search_dirs() {
  std::vector<fs::path> dirs{"."};
  // A value that is not valid UTF-8 is ignored as a whole, not entry by entry.
  if (auto listed = platform::get_env("ZELVO_RECIPE_PATH"); listed && zelvo_common::is_valid_utf8(*listed)) {
    std::string_view rest = *listed;
    while (true) {
      // Empty pieces are kept: "a;;b" gives "a", "" and "b". The empty one is dropped later, when
      // listing finds that it is no directory.
      auto cut = rest.find(';');
      dirs.emplace_back(std::string(rest.substr(0, cut)));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  dirs.push_back(default_recipe_dir(true));
  if (auto cwd = current_dir()) {
    dirs.push_back(*cwd / ".zelvo" / "recipes");
    dirs.push_back(*cwd / ".agents" / "recipes");
  }
  if (auto home = platform::home_dir()) dirs.push_back(*home / ".agents" / "recipes");
  // Must come before sorting and deduplication, so that "." and the full path of the same
  // directory fall together; `unique` removes only neighbours.
  for (auto& dir : dirs) dir = canonical_or_as_is(dir);
  std::ranges::sort(dirs);
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

std::vector<LocalRecipe> list_local_recipes() {
  std::vector<LocalRecipe> all;
  for (const auto& dir : recipe_search_dirs()) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    auto found = recipes_in(dir);
    if (!found) continue;
    for (auto& recipe : *found) all.push_back(std::move(recipe));
  }
  return all;
}

std::expected<Recipe, std::string> load_recipe_file(const fs::path& path) {
  auto text = zelvo_common::read_utf8_file(path);
  if (!text) return std::unexpected(std::move(text.error().message));
  return recipe_from_content(*text);
}

std::uint64_t sip_hash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  auto word_at = [&](std::size_t i, std::size_t n) {
    std::uint64_t m = 0;
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the rest of
    // the word. Bytes are placed lowest first, whatever the machine's byte order.
    for (std::size_t k = 0; k < n; ++k) m |= std::uint64_t(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    return m;
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = word_at(i, 8);
    v3 ^= m;
    for (int r = 0; r < c; ++r) round();
    v0 ^= m;
  }
  // At most seven bytes remain, so the top byte is free for the length modulo 256. For 19 bytes,
  // `whole` is 16 and the last word holds three bytes plus 19 in its top byte.
  std::uint64_t last = word_at(whole, bytes.size() - whole) | (std::uint64_t(bytes.size() & 0xff) << 56);
  v3 ^= last;
  for (int r = 0; r < c; ++r) round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string recipe_id_for_path(std::string_view path_text) {
  std::string input(path_text);
  // 0xFF never occurs in valid UTF-8, so the terminator cannot be mistaken for path text.
  input.push_back(static_cast<char>(0xff));
  return fmt::format("{:016x}", sip_hash(input, 0, 0, 1, 3));
}

std::optional<fs::path> find_local_recipe_by_id(std::string_view id) {
  for (auto& local : list_local_recipes()) {
    // The path goes through the same UTF-8 repair that an id must have been made with, or the two
    // would differ for paths with invalid bytes. A file that fails to load is not listed and so
    // cannot be found here.
    if (recipe_id_for_path(zelvo_common::to_valid_utf8(local.path.string())) == id) return std::move(local.path);
  }
  return std::nullopt;
}

}  // namespace zelvo::recipe
