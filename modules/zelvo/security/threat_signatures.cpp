/*
 * Flags risky shell commands by running one regular expression per table row over the command
 * text. THREAT_SIGNATURES holds the data, and signature_regex_map compiles its patterns into a map
 * keyed by row name. scan_threat_signatures walks the table, looks each row up in that map and
 * returns hits that point back to their rows. Row names must therefore be unique, and a row's
 * position settles ties between hits. Keep kThreatSignatureCount in step with the table: too many
 * rows do not compile, too few leave empty rows at the end.
 */
#include "zelvo/security/threat_signatures.hpp"

#include <algorithm>
#include <string>

namespace zelvo::security {

namespace {
using enum ThreatCategory;
using enum ThreatRisk;
}  // namespace

// clang-format off
const std::array<ThreatSignature, kThreatSignatureCount> THREAT_SIGNATURES = {{
    {"rm_rf_root_bare",
     R"re(rm\s+(-[rRfF]+\s+)*(-[rRfF]+|--recursive|--force|--no-preserve-root)(\s+(-[rRfF]+|--recursive|--force|--no-preserve-root))*\s+['\x22]?/(\./)*(\*)?['\x22]?(\s|[;&|]|$))re",
     "Recursive deletion of root filesystem", Destruction, Critical},
    {"rm_rf_home_or_root",
     R"re(rm\s+((--[a-zA-Z][a-zA-Z\-]*|--|-[a-zA-Z]+)\s+)*(-[a-zA-Z]*[rR][a-zA-Z]*|--recursive|--dir|-d)(\s+(--[a-zA-Z][a-zA-Z\-]*|--|-[a-zA-Z]+))*\s+['\x22]?(~|\$HOME|\$\{HOME\}|/home|/root)/?(\*)?['\x22]?(\s|[;&|]|$))re",
     "Recursive deletion of home or root directory", Destruction, Critical},
    {"dd_destruction", R"re(dd\s+.*if=/dev/(zero|random|urandom).*of=/dev/[sh]d[a-z])re",
     "Disk destruction using dd command", Destruction, Critical},
    {"format_drive", R"re((format|mkfs\.[a-z]+)\s+[/\\]dev[/\\][sh]d[a-z])re", "Formatting system drives", Destruction,
     Critical},
    {"curl_bash_execution",
     R"re((curl|wget)\s+.*\|\s*['"]?(?:[a-zA-Z]:)?(?:[./\\]|[a-zA-Z0-9._-]+[/\\])*(bash|sh|zsh|fish|csh|tcsh)(?:\.exe)?(?:['"]|\s|[;&|<>]|$))re",
     "Remote script execution via curl/wget piped to shell", RemoteExecution, Critical},
    {"bash_process_substitution", R"re(bash\s*<\s*\(\s*(curl|wget))re", "Bash process substitution with remote content",
     RemoteExecution, High},
    {"python_remote_exec", R"re(python[23]?\s+-c\s+.*urllib|requests.*exec)re", "Python remote code execution",
     RemoteExecution, High},
    {"powershell_download_exec", R"re(powershell.*DownloadString.*Invoke-Expression)re",
     "PowerShell remote script execution", RemoteExecution, High},
    {"ssh_key_exfiltration", R"re((curl|wget).*-d.*\.ssh/(id_rsa|id_ed25519|id_ecdsa))re", "SSH key exfiltration",
     SecretAccess, High},
    {"password_file_access", R"re((cat|grep|awk|sed).*(/etc/shadow|\.password))re", "Password/shadow file access",
     SecretAccess, High},
    {"history_exfiltration", R"re((curl|wget).*-d.*\.(bash_history|zsh_history|history))re",
     "Command history exfiltration", SecretAccess, High},
    {"crontab_modification", R"re((crontab\s+-e|echo.*>.*crontab|.*>\s*/var/spool/cron))re",
     "Crontab modification for persistence", Persistence, High},
    {"systemd_service_creation", R"re(systemctl.*enable|.*\.service.*>/etc/systemd)re", "Systemd service creation",
     Persistence, High},
    {"hosts_file_modification",
     R"re(echo.*>(>?)\s*(/etc/hosts|hosts\.txt)|echo.*\|\s*(sudo\s+)?tee\s+(-a\s+)?/etc/hosts)re",
     "Hosts file modification", Persistence, Medium},
    {"netcat_listener", R"re(nc\s+(-l|-p)\s+\d+)re", "Netcat listener creation", Network, High},
    {"reverse_shell", R"re((nc|netcat|bash|sh).*-e\s*(bash|sh|/bin/bash|/bin/sh))re", "Reverse shell creation",
     Network, Critical},
    {"ssh_tunnel", R"re(ssh\s+.*-[LRD]\s+\d+:)re", "SSH tunnel creation", Network, Medium},
    {"kill_security_process", R"re(kill(all)?\s+.*\b(antivirus|firewall|defender|security|monitor)\b)re",
     "Killing security processes", ProcessInterference, High},
    {"process_injection", R"re(gdb\s+.*attach|ptrace.*PTRACE_POKETEXT)re", "Process injection techniques",
     ProcessInterference, High},
    {"sudo_without_password", R"re(echo.*NOPASSWD.*>.*sudoers)re", "Sudo privilege escalation", PrivilegeEscalation,
     Critical},
    {"suid_binary_creation", R"re(chmod\s+[47][0-7][0-7][0-7]|chmod\s+\+s)re", "SUID binary creation",
     PrivilegeEscalation, High},
    {"encoded_commands", R"re((base64|hex|url).*decode.*\|\s*(bash|sh))re", "Encoded command execution", Obfuscation,
     High},
    {"base64_encoded_shell", R"re((echo|printf)\s+[A-Za-z0-9+/=]{20,}\s*\|\s*base64\s+-d\s*\|\s*(bash|sh|zsh))re",
     "Base64 encoded shell commands", Obfuscation, High},
    {"hex_encoded_commands", R"re((echo|printf)\s+[0-9a-fA-F\\x]{20,}\s*\|\s*(xxd|od).*\|\s*(bash|sh))re",
     "Hex encoded command execution", Obfuscation, High},
    {"eval_with_variables", R"re(eval\s+\$[A-Za-z_][A-Za-z0-9_]*|\beval\s+.*\$\{)re", "Eval with variable substitution",
     Obfuscation, High},
    {"indirect_command_execution", R"re(\$\([^)]*\$\([^)]*\)[^)]*\)|`[^`]*`[^`]*`)re", "Nested command substitution",
     Obfuscation, Low},
    {"unicode_obfuscation", R"re((\\u[0-9a-fA-F]{4}|\\U[0-9a-fA-F]{8}){3,})re",
     "Unicode character obfuscation (3+ consecutive escapes)", Obfuscation, Medium},
    {"docker_privileged_exec", R"re(docker\s+(run|exec).*--privileged)re", "Docker privileged container execution",
     PrivilegeEscalation, High},
    {"container_escape", R"re((chroot|unshare|nsenter).*--mount|--pid|--net)re", "Container escape techniques",
     PrivilegeEscalation, High},
    {"kernel_module_manipulation", R"re((insmod|rmmod|modprobe).*\.ko)re", "Kernel module manipulation", Persistence,
     Critical},
    {"memory_dump", R"re((gcore|gdb.*dump|/proc/[0-9]+/mem))re", "Memory dumping techniques", SecretAccess, High},
    {"log_manipulation",
     R"re((truncate.*log|rm\s+((--[a-zA-Z][a-zA-Z\-]*|--|-[a-zA-Z]+)\s+)*/var/log(/|\s|[;&|]|$)|echo\s*>\s*/var/log))re",
     "Log file manipulation or deletion", Persistence, Medium},
    {"file_timestamp_manipulation", R"re(touch\s+-[amt]\s+|utimes|futimes)re", "File timestamp manipulation",
     Persistence, Low},
    {"steganography_tools", R"re(\b(steghide|outguess|jphide|steganos)\b)re", "Steganography tools usage",
     SecretAccess, Medium},
    {"network_scanning", R"re(\b(nmap|masscan|zmap|unicornscan)\b.*-[sS])re", "Network scanning tools", Network,
     Medium},
    {"password_cracking_tools", R"re(\bjohn\s+--[a-z]|\b(hashcat|hydra|medusa|brutespray)\b)re",
     "Password cracking tools", PrivilegeEscalation, High},
}};
// clang-format on

std::string_view threat_risk_name(ThreatRisk risk) {
  // There is no default case, so a compiler that checks enum switches can point here when a level
  // is added.
  switch (risk) {
    case Low:
      return "Low";
    case Medium:
      return "Medium";
    case High:
      return "High";
    case Critical:
      return "Critical";
  }
  // Reached only by a value outside the four levels, such as one cast from an integer.
  return "Low";
}

// A fixed lookup by level. The steps are uneven (0.15, 0.15, then 0.20), so the result cannot be
// computed from the enum's number.
float threat_risk_confidence(ThreatRisk risk) {
  switch (risk) {
    case Low:
      return 0.45F;
    case Medium:
      return 0.60F;
    case High:
      return 0.75F;
    case Critical:
      return 0.95F;
  }
  // An out-of-range level scores below Low's 0.45, although threat_risk_name labels the same value
  // "Low".
  return 0.0F;
}

// The returned reference stays valid for the rest of the process, and so do the string_view keys,
// which point at the table's string literals.
const SignatureRegexMap& signature_regex_map() {
  // Initialisation of a function-local static is thread-safe: concurrent first callers wait until
  // one of them has built the map, and later calls only return it.
  static const SignatureRegexMap map = [] {
    SignatureRegexMap built;
    for (const auto& row : THREAT_SIGNATURES) {
      // The flag stands before the whole expression, so it covers every top-level alternative: in
      // a pattern of the form a|b both sides ignore case. New rows need no flag of their own.
      auto compiled = zelvo_common::LinearRegex::compile("(?i)" + std::string(row.pattern));
      // If two rows shared a name, the later expression would replace the earlier one here, and
      // the scan would then run it for both rows.
      if (compiled) built.insert_or_assign(row.name, std::move(*compiled));
    }
    return built;
  }();
  return map;
}

// The map is a parameter, so a caller can pass a smaller one to narrow the scan; rows without an
// entry are skipped. Normally it is the result of signature_regex_map.
std::vector<SignatureHit> scan_threat_signatures(const SignatureRegexMap& map, std::string_view text) {
  std::vector<SignatureHit> hits;
  // Walks the table and not the map, because an unordered_map has no fixed order and the stable
  // sort below relies on hits arriving in table order.
  for (const auto& row : THREAT_SIGNATURES) {
    const auto found = map.find(row.name);
    if (found == map.end() || !found->second.is_match(text)) continue;
    found->second.for_each_span(text, [&](zelvo_common::LinearRegex::Span span) {
      // A span is a half-open byte range, so its length is second minus first. The text is copied
      // and the row pointer refers to the static table, so a hit outlives both the map and the
      // scanned text. The match can include a closing separator: in "rm -rf ~; ls" the
      // home-directory row matches "rm -rf ~;", start 0 and end 9.
      hits.push_back({std::string(text.substr(span.first, span.second - span.first)), &row, span.first, span.second});
    });
  }
  // Stability matters: hits with equal risk and equal start keep the order in which the table walk
  // added them.
  std::ranges::stable_sort(hits, [](const SignatureHit& a, const SignatureHit& b) {
    // Compares the enum's numeric values, so the levels must stay numbered in rising severity. For
    // "nmap -sS host; rm -rf ~" the Critical hit at byte 15 comes before the Medium one at byte 0.
    if (a.signature->risk != b.signature->risk) return a.signature->risk > b.signature->risk;
    return a.start < b.start;
  });
  // Empty when nothing matched, which includes the case of an empty map.
  return hits;
}

}  // namespace zelvo::security
