/*
 * Tells whether a sign-in is stored for a kind and removes what is stored. Both halves work on
 * paths below the application's config directory, found through `config_path`: the checks parse a
 * token file and turn every failure into false, while the cleanups hand their file work to
 * `run_blocking` through `blocking_cleanup`. A kind's check and cleanup must name the same file,
 * or its check would stay true after a clean-up. `builtin_cleanup_hooks` pairs the cleanups with
 * provider ids.
 */
#include "zelvo/providers/builtin_signin_state.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::providers {

namespace {

namespace fs = std::filesystem;

// `relative` must not be an absolute path: joining one would replace the config directory instead
// of extending it.
std::expected<fs::path, std::string> config_path(std::string_view relative) {
  auto dir = config::resolve_app_dir(config::AppDirKind::Config);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / fs::path(relative);
}

// Tests the type alone: an empty text passes, and neither expiry nor validity is looked at.
bool has_access_token(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("access_token");
  return it != value.end() && it->is_string();
}

// Removes one file; a missing file is no failure.
std::expected<void, std::string> remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected("Failed to remove " + path.string() + ": " + ec.message());
  return {};
}

// Removes a directory and its contents; a missing directory is no failure.
std::expected<void, std::string> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected("Failed to remove " + path.string() + ": " + ec.message());
  return {};
}

// The token file of a kind whose clean-up never fails: its folder is made first when missing,
// and any error of either step is dropped.
void remove_token_ignoring_errors(std::string_view relative) {
  auto path = config_path(relative);
  // Without a config directory there is no file to remove, and this too is passed over silently.
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  fs::remove(*path, ec);
}

// `work` is taken by value so that the coroutine owns it while suspended; a reference could dangle
// once the cleanup function has returned.
CleanupResult blocking_cleanup(std::function<std::expected<void, std::string>()> work) {
  auto result = co_await zelvo_common::run_blocking(std::move(work));
  co_return result;
}

// The folder of the cached Copilot token: `githubcopilot` for the public host, a folder named
// after the host's name (and port) below it for any other. A host that does not give a plain
// name yields none, so nothing outside the folder is ever touched.
std::optional<fs::path> copilot_token_location(const std::optional<std::string>& host) {
  fs::path base = "githubcopilot";
  if (!host || host->empty()) return base / "info.json";
  std::string_view h = *host;
  if (auto scheme = h.find("://"); scheme != std::string_view::npos) h.remove_prefix(scheme + 3);
  if (auto slash = h.find('/'); slash != std::string_view::npos) h = h.substr(0, slash);
  // The public host written out shares the file used when no host is set.
  if (h == "github.com") return base / "info.json";
  // These names would not stay one level below the base: an empty name or "." means the base
  // itself and ".." the config directory, which the caller would then remove with all its
  // contents. A backslash can separate folders, and a null character can cut a path short.
  if (h.empty() || h == "." || h == ".." || h.find('\\') != std::string_view::npos ||
      h.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return base / fs::path(std::string(h));
}

}  // namespace

bool stored_token_present(std::string_view relative) {
  auto path = config_path(relative);
  if (!path) return false;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  // The last argument turns exceptions off, so malformed or empty text gives a discarded value,
  // which counts as no token.
  auto value = nlohmann::json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) return false;
  // Two layouts are accepted: {"access_token":"x"} and, below, {"token":{"access_token":"x"}}. A
  // "token" that is itself a text does not count.
  if (has_access_token(value)) return true;
  auto token = value.is_object() ? value.find("token") : value.end();
  return value.is_object() && token != value.end() && has_access_token(*token);
}

bool kimi_code_token_check() { return stored_token_present("kimicode/token.json"); }
bool xai_oauth_token_check() { return stored_token_present("xai_oauth/tokens.json"); }
bool gemini_oauth_token_check() { return stored_token_present("gemini_oauth/tokens.json"); }
bool muse_code_token_check() { return stored_token_present("muse_code/token.json"); }
bool chatgpt_codex_token_check() { return stored_token_present("chatgpt_codex/tokens.json"); }

// A stored sign-in is enough; otherwise a non-empty HF_TOKEN is needed. The cleanup removes just
// the file, so with that secret set the check stays true afterwards.
bool huggingface_token_check(const config::Config& config) {
  if (stored_token_present("huggingface/oauth/tokens.json")) return true;
  auto token = config.get_secret<std::string>("HF_TOKEN");
  return token && !token->empty();
}

CleanupResult github_copilot_cleanup() {
  // The host is read before the work is handed over, and the lambda keeps its own copy. An
  // unreadable setting is treated as unset.
  auto host = config::Config::global().get_param<std::string>("GITHUB_COPILOT_HOST");
  std::optional<std::string> configured = host ? std::optional(*host) : std::nullopt;
  return blocking_cleanup([configured]() -> std::expected<void, std::string> {
    auto location = copilot_token_location(configured);
    // A host that gives no usable name ends as a success with nothing removed.
    if (!location) return {};
    auto path = config_path(location->string());
    if (!path) return std::unexpected(std::move(path.error()));
    // The public token is a single file, removed alone so that the folders of other hosts beside
    // it survive; any other host has a whole folder to remove.
    return location->filename() == "info.json" ? remove_file(*path) : remove_tree(*path);
  });
}

// Removes the whole folder, and serves both Databricks ids, so cleaning up one also clears the
// stored sign-in of the other.
CleanupResult databricks_cleanup() {
  return blocking_cleanup([]() -> std::expected<void, std::string> {
    auto path = config_path("databricks/oauth");
    if (!path) return std::unexpected(std::move(path.error()));
    return remove_tree(*path);
  });
}

CleanupResult kimi_code_cleanup() {
  return blocking_cleanup([]() -> std::expected<void, std::string> {
    auto path = config_path("kimicode/token.json");
    if (!path) return std::unexpected(std::move(path.error()));
    return remove_file(*path);
  });
}

CleanupResult muse_code_cleanup() {
  return blocking_cleanup([]() -> std::expected<void, std::string> {
    auto path = config_path("muse_code/token.json");
    if (!path) return std::unexpected(std::move(path.error()));
    return remove_file(*path);
  });
}

// Reports success even if the file could not be removed, unlike the Kimi and Muse cleanups, which
// pass the error on.
CleanupResult chatgpt_codex_cleanup() {
  return blocking_cleanup([]() -> std::expected<void, std::string> {
    remove_token_ignoring_errors("chatgpt_codex/tokens.json");
    return {};
  });
}

CleanupResult gemini_oauth_cleanup() {
  return blocking_cleanup([]() -> std::expected<void, std::string> {
    remove_token_ignoring_errors("gemini_oauth/tokens.json");
    return {};
  });
}

CleanupResult xai_oauth_cleanup() {
  return blocking_cleanup([]() -> std::expected<void, std::string> {
    remove_token_ignoring_errors("xai_oauth/tokens.json");
    return {};
  });
}

CleanupResult huggingface_cleanup() {
  return blocking_cleanup([]() -> std::expected<void, std::string> {
    auto path = config_path("huggingface/oauth/tokens.json");
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code ec;
    // If the existence test itself fails, it reads as "not there" and the cleanup succeeds.
    if (!fs::exists(*path, ec)) return {};
    return remove_file(*path);
  });
}

// The ids have to match those under which the kinds are known, since a hook is tied to its kind by
// this text alone.
std::vector<std::pair<std::string, ProviderCleanupHook>> builtin_cleanup_hooks() {
  using Routine = CleanupResult (*)();
  const std::pair<const char*, Routine> table[] = {
      {"github_copilot", github_copilot_cleanup}, {"databricks", databricks_cleanup},
      {"databricks_v2", databricks_cleanup},      {"kimi_code", kimi_code_cleanup},
      {"muse_code", muse_code_cleanup},           {"chatgpt_codex", chatgpt_codex_cleanup},
      {"gemini_oauth", gemini_oauth_cleanup},     {"xai_oauth", xai_oauth_cleanup},
      {"huggingface", huggingface_cleanup},
  };
  std::vector<std::pair<std::string, ProviderCleanupHook>> hooks;
  for (const auto& [id, routine] : table) {
    hooks.emplace_back(id, std::make_shared<const ProviderCleanupHook::element_type>(routine));
  }
  return hooks;
}

}  // namespace zelvo::providers
