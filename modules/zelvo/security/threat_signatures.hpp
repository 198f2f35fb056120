#pragma once

// The command threat signatures: a constant table of case-insensitive regular expressions over
// shell command text, each with a risk level, and the scan that runs every one over a text. The
// expressions are compiled once per process for the linear-time engine, so that a long command
// costs time in proportion to its length whatever it holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelvo-common/linear_regex.hpp"

namespace zelvo::security {

enum class ThreatRisk : std::uint8_t { Low = 0, Medium = 1, High = 2, Critical = 3 };

// "Low", "Medium", "High", "Critical".
std::string_view threat_risk_name(ThreatRisk risk);
// The confidence a hit of this level gives a command: 0.45, 0.60, 0.75, 0.95.
float threat_risk_confidence(ThreatRisk risk);

// What a group of signatures detects.
enum class ThreatCategory : std::uint8_t {
  Destruction = 0,
  RemoteExecution = 1,
  SecretAccess = 2,
  Persistence = 3,
  Network = 4,
  ProcessInterference = 5,
  PrivilegeEscalation = 6,
  Obfuscation = 7,
};

struct ThreatSignature {
  std::string_view name;
  std::string_view pattern;
  std::string_view description;
  ThreatCategory category;
  ThreatRisk risk;
};

inline constexpr std::size_t kThreatSignatureCount = 36;
// In the order they are scanned.
extern const std::array<ThreatSignature, kThreatSignatureCount> THREAT_SIGNATURES;

// One match of one signature.
struct SignatureHit {
  std::string matched_text;
  const ThreatSignature* signature = nullptr;
  // Byte offsets of the match in the scanned text.
  std::size_t start = 0;
  std::size_t end = 0;
};

using SignatureRegexMap = std::unordered_map<std::string_view, zelvo_common::LinearRegex>;

// Every signature's expression, compiled with "(?i)" in front; built on the first call. A
// signature whose expression does not compile is left out and never matches.
const SignatureRegexMap& signature_regex_map();

// Every non-overlapping match of every signature: higher risk first, then earlier in the text,
// then in table order.
std::vector<SignatureHit> scan_threat_signatures(const SignatureRegexMap& map, std::string_view text);

}  // namespace zelvo::security
