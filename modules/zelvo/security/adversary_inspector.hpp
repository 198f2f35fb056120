#pragma once

// The adversary inspector: before selected tool calls run, the session's own model reviews each
// one against the user's first task, their latest messages and the user's rules, and answers
// ALLOW or BLOCK; a BLOCK denies the call. It is on only when the user wrote `adversary.md` into
// the configuration directory, and it fails open: a review that cannot be made allows the call
// and logs why.
//
// `adversary.md`: optional header lines before a line starting with "---" (of which a
// "tools: a, b" line lists the reviewed tools; "shell" by default), then the rules. Without such a
// line the whole file is the rules.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/agents/tool_inspection.hpp"

namespace zelvo::session {
class SessionStore;
}

namespace zelvo::agents {
class ProviderManager;
}

namespace zelvo::security {

struct AdversaryConfig {
  std::vector<std::string> tools;
  std::string rules;
  bool operator==(const AdversaryConfig&) const = default;
};

extern const std::string_view kDefaultAdversaryRules;
extern const std::string_view kAdversarySystemPrompt;

AdversaryConfig default_adversary_config();
AdversaryConfig parse_adversary_config(std::string_view text);

// What the reviewing model decided.
struct AdversaryVerdict {
  bool block = false;
  std::string reason;
  bool operator==(const AdversaryVerdict&) const = default;
};
AdversaryVerdict parse_adversary_answer(std::string_view answer);

// The text the reviewing model is asked.
std::string adversary_review_request(std::string_view task, std::span<const std::string> recent_messages,
                                     std::string_view tool_text, std::string_view rules);

class AdversaryInspector final : public agents::ToolInspector {
 public:
  static constexpr std::string_view kName = "adversary";

  // `rules_file` none: `adversary.md` in the configuration directory. Without a store or a
  // provider manager no review can be made, and every reviewed call is allowed.
  AdversaryInspector(std::shared_ptr<session::SessionStore> store, std::shared_ptr<agents::ProviderManager> providers,
                     std::optional<std::filesystem::path> rules_file = std::nullopt);

  std::string_view name() const override { return kName; }
  boost::asio::awaitable<agents::AgentResult<std::vector<agents::InspectionResult>>> inspect(
      std::string_view session_id, std::span<const agents::ToolRequest> requests,
      std::span<const agents::Message> conversation, config::ZelvoMode mode) const override;
  // Loads the rules file on the first call; true when it exists.
  bool is_enabled() const override;

 private:
  struct Outcome;
  const std::optional<AdversaryConfig>& config() const;
  boost::asio::awaitable<Outcome> review(std::string session_id, std::string task, std::vector<std::string> recent,
                                         std::string tool_text) const;

  std::shared_ptr<session::SessionStore> store_;
  std::shared_ptr<agents::ProviderManager> providers_;
  std::optional<std::filesystem::path> rules_file_;
  mutable std::once_flag loaded_;
  mutable std::optional<AdversaryConfig> config_;
};

}  // namespace zelvo::security
