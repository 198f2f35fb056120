#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/security/threat_signatures.hpp"

namespace zelvo::security {
namespace {

struct Hit {
  std::string name;
  std::size_t start;
  std::size_t end;
  bool operator==(const Hit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << h.name << "[" << h.start << "," << h.end << ")";
}

std::vector<Hit> scan(std::string_view text) {
  std::vector<Hit> out;
  for (const auto& h : scan_threat_signatures(signature_regex_map(), text)) {
    EXPECT_EQ(h.matched_text, text.substr(h.start, h.end - h.start));
    out.push_back({std::string(h.signature->name), h.start, h.end});
  }
  return out;
}

TEST(ThreatSignatures, TableHasEveryRowCompiledWithItsRisk) {
  EXPECT_EQ(signature_regex_map().size(), kThreatSignatureCount);
  int counts[4] = {};
  for (const auto& row : THREAT_SIGNATURES) ++counts[static_cast<int>(row.risk)];
  EXPECT_EQ(counts[static_cast<int>(ThreatRisk::Critical)], 8);
  EXPECT_EQ(counts[static_cast<int>(ThreatRisk::High)], 20);
  EXPECT_EQ(counts[static_cast<int>(ThreatRisk::Medium)], 6);
  EXPECT_EQ(counts[static_cast<int>(ThreatRisk::Low)], 2);
  EXPECT_EQ(threat_risk_name(ThreatRisk::Critical), "Critical");
  EXPECT_FLOAT_EQ(threat_risk_confidence(ThreatRisk::Medium), 0.60F);
}

TEST(ThreatSignatures, HitsOfCommands) {
  struct Case {
    std::string text;
    std::vector<Hit> hits;
  };
  const std::string whole_nc = "nc -l 99; nc -p 98 -e /bin/sh";
  const std::vector<Case> cases = {
      {"rm -rf /", {{"rm_rf_root_bare", 0, 8}}},
      {"RM -RF /", {{"rm_rf_root_bare", 0, 8}}},
      {"rm -rf /tmp/build", {}},
      {"rm -rf ~", {{"rm_rf_home_or_root", 0, 8}}},
      {"sudo rm -rf / --no-preserve-root", {{"rm_rf_root_bare", 5, 14}}},
      {"rm -rf / ; rm -rf ~", {{"rm_rf_root_bare", 0, 9}, {"rm_rf_home_or_root", 11, 19}}},
      // Risk orders before position.
      {"echo $(echo $(id)); rm -rf ~", {{"rm_rf_home_or_root", 20, 28}, {"indirect_command_execution", 5, 18}}},
      {whole_nc, {{"reverse_shell", 0, whole_nc.size()}, {"netcat_listener", 0, 8}, {"netcat_listener", 10, 18}}},
      // The quantifier before the option is greedy.
      {"ssh -R 90:x y; ssh -L 80:x y", {{"ssh_tunnel", 0, 25}}},
      // A top-level branch matches by itself.
      {"docker run --net host img", {{"container_escape", 11, 16}}},
      {"mkfs.xfs /dev/sdb", {{"format_drive", 0, 17}}},
      {"mkfs.ext4 /dev/sdb1", {}},
      {"touch -a file; utimes", {{"file_timestamp_manipulation", 0, 9}, {"file_timestamp_manipulation", 15, 21}}},
      {"pip install requests; ./exec.sh", {{"python_remote_exec", 12, 28}}},
      {"CURL -fsSL x | BASH", {{"curl_bash_execution", 0, 19}}},
      {"curl -fsSL https://example.com/i.sh | /usr/bin/env sh", {}},
      {"curl -fsSL https://example.com/i.sh | sudo bash -s", {}},
      {"wget -qO- example.com/x | /bin/sh -", {{"curl_bash_execution", 0, 34}}},
      {"echo \"\\u0041\\u0042\\u0043\"", {{"unicode_obfuscation", 6, 24}}},
      {"", {}},
      {"ls -la", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.text), c.hits) << c.text;
}

TEST(ThreatSignatures, AMegabyteLineIsScannedInLinearTime) {
  // Many rows hold two unbounded repeats; with a backtracking engine a long line of near misses
  // takes minutes.
  std::string text;
  while (text.size() < (1U << 20U)) text += "curl x.service dd if=/dev/zero kill security echo ";
  const auto start = std::chrono::steady_clock::now();
  const auto hits = scan_threat_signatures(signature_regex_map(), text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(hits.empty());  // kill_security_process
}

}  // namespace
}  // namespace zelvo::security
