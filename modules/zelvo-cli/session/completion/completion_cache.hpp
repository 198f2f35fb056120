#pragma once

// What the line editor completes from: the providers and their models, the extensions' prompts
// and the state of the input hint. Filled in the background and refreshed by commands; shared
// between the session, the line editor and the refresh task.

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zelvo_cli {

enum class EditMode { Emacs, Vi };

// The state of the line editor's input hint.
enum class HintState { Ready, Interrupted, ExitArmed };

struct PromptArgumentInfo {
  std::string name;
  bool required = false;
  std::optional<std::string> description;
  bool operator==(const PromptArgumentInfo&) const = default;
};

// One prompt of a running extension as the refresh recorded it.
struct PromptInfo {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::vector<PromptArgumentInfo>> arguments;
  std::string extension;  // the extension that offers it
  bool operator==(const PromptInfo&) const = default;
};

// What the line editor completes from; filled in the background and refreshed by commands.
struct CompletionCache {
  std::vector<std::string> provider_names;
  std::string current_provider;
  std::map<std::string, std::vector<std::string>> prompts;  // extension name -> prompt names
  std::map<std::string, std::optional<std::vector<PromptArgumentInfo>>> prompt_info;  // prompt name -> arguments
  std::map<std::string, PromptInfo> prompt_details;                                    // prompt name -> details
  std::map<std::string, std::vector<std::string>> models;  // provider name -> model names
  HintState hint = HintState::Ready;
  std::chrono::system_clock::time_point last_updated = std::chrono::system_clock::now();
};

struct SharedCompletionCache {
  std::shared_mutex lock;
  CompletionCache cache;
};

}  // namespace zelvo_cli
