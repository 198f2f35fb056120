#pragma once

// The security inspector: before the tool calls of an assistant reply run, it looks at every shell
// command for the marks of a prompt injection (destruction, remote code, exfiltration,
// persistence, privilege escalation, obfuscation) and asks the user about the ones it finds,
// with an explanation and a finding id. Its confidence per call comes from the threat signatures,
// optionally raised by a command classifier and weighed with a prompt classifier's view of the
// user's recent messages. Switched off unless SECURITY_PROMPT_ENABLED (or its override) is true.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo/agents/tool_inspection.hpp"
#include "zelvo/security/classification_client.hpp"
#include "zelvo/security/threat_signatures.hpp"

namespace zelvo::config {
class Config;
}

namespace zelvo::security {

using agents::Message;
using agents::ToolRequest;

struct ToolAnalysis {
  std::vector<SignatureHit> matches;
  std::optional<float> command_score;
  float tool_confidence = 0.0F;
  float pattern_confidence = 0.0F;
};

struct ContextAnalysis {
  std::optional<float> context_confidence;
};

struct ScanResult {
  bool is_malicious = false;
  float confidence = 0.0F;
  std::string explanation;
};

// The shell command text that is scanned: the "command" argument when it is a string, otherwise
// "Tool: <name>" and the arguments as JSON on the next line.
std::string extract_tool_text(const agents::ToolRequest& request);

// How the tool and context confidences combine; never below the pattern confidence.
float combine_confidence(float tool, float pattern, std::optional<float> context);

// The finding text of a call whose final confidence is `confidence`.
std::string build_explanation(const ToolAnalysis& analysis, float confidence, std::string_view text, float threshold);

// The hit named in a finding: of the highest risk, the last such in the list.
const SignatureHit* highest_risk_hit(std::span<const SignatureHit> hits);

class PromptInjectionScanner {
 public:
  PromptInjectionScanner(std::optional<ClassificationClient> command_classifier,
                         std::optional<ClassificationClient> prompt_classifier);

  boost::asio::awaitable<ScanResult> analyze_tool_call_with_context(const ToolRequest& request,
                                                                    std::span<const Message> messages,
                                                                    float threshold) const;
  boost::asio::awaitable<ToolAnalysis> analyze_tool_call(std::string text) const;
  boost::asio::awaitable<ContextAnalysis> analyze_conversation_context(std::span<const Message> messages) const;

  bool has_command_classifier() const { return command_.has_value(); }
  bool has_prompt_classifier() const { return prompt_.has_value(); }

 private:
  std::optional<ClassificationClient> command_;
  std::optional<ClassificationClient> prompt_;
  const SignatureRegexMap* signatures_;
};

// The scanner the settings ask for: with the classifiers that could be made, or patterns alone.
std::unique_ptr<PromptInjectionScanner> build_prompt_injection_scanner(const config::Config& config);

// SECURITY_PROMPT_ENABLED_OVERRIDE when it is exactly "true" or "false", else the setting
// SECURITY_PROMPT_ENABLED (off when missing or unreadable).
bool security_scanning_enabled(const config::Config& config);

class SecurityInspector final : public agents::ToolInspector {
 public:
  static constexpr std::string_view kName = "security";
  // `config` must outlive the inspector; none: the process-wide configuration.
  explicit SecurityInspector(const config::Config* config = nullptr);

  std::string_view name() const override { return kName; }
  boost::asio::awaitable<agents::AgentResult<std::vector<agents::InspectionResult>>> inspect(
      std::string_view session_id, std::span<const ToolRequest> requests, std::span<const Message> conversation,
      config::ZelvoMode mode) const override;
  bool is_enabled() const override;

 private:
  const config::Config& config() const;
  // Built on the first enabled inspection, then kept.
  const PromptInjectionScanner& scanner() const;

  const config::Config* config_;
  mutable std::once_flag built_;
  mutable std::unique_ptr<PromptInjectionScanner> scanner_;
};

}  // namespace zelvo::security
