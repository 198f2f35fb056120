#pragma once

// The sign-in state that built-in kinds keep under the configuration directory: the checks that
// tell whether a kind's stored token is there, and the clean-up routines that remove it.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo/providers/provider_registry.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::providers {

// Whether the file at `relative` under the configuration directory can be read and holds a
// stored sign-in token: a JSON object with a text `access_token` (at its top or in its `token`
// member). Never fails.
bool stored_token_present(std::string_view relative);

bool kimi_code_token_check();
bool xai_oauth_token_check();
bool gemini_oauth_token_check();
bool muse_code_token_check();
bool chatgpt_codex_token_check();
// A Hugging Face token: the stored sign-in token, else the secret HF_TOKEN.
bool huggingface_token_check(const config::Config& config);

using CleanupResult = boost::asio::awaitable<std::expected<void, std::string>>;

// Each removes its kind's stored sign-in state under the configuration directory; the file work
// runs on the blocking threads.
CleanupResult github_copilot_cleanup();
CleanupResult databricks_cleanup();
CleanupResult kimi_code_cleanup();
CleanupResult muse_code_cleanup();
CleanupResult chatgpt_codex_cleanup();
CleanupResult gemini_oauth_cleanup();
CleanupResult xai_oauth_cleanup();
CleanupResult huggingface_cleanup();

// The nine (provider id, hook) pairs the registry attaches at start-up, in the order it attaches
// them.
std::vector<std::pair<std::string, ProviderCleanupHook>> builtin_cleanup_hooks();

}  // namespace zelvo::providers
