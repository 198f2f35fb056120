/*
 * Turns shell and fetch tool calls into a list of network destinations by running a fixed set of
 * regular expressions over the one argument that holds the command or URL.
 * EgressInspector::inspect takes that text from egress_text, extracts the destinations, drops
 * those already reported in the same batch, and guesses one direction for the whole text. The
 * result is log lines plus one allowing result per call that names something new. The compiled
 * patterns and the logger are shared by all calls; the set of reported destinations lives only for
 * one batch.
 */
#include "zelvo/security/egress_inspector.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "zelvo-common/linear_regex.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"

namespace zelvo::security {

namespace {

namespace asio = boost::asio;
using zelvo_common::LinearRegex;

// Callers read the captures by number, so adding a capturing group in front of an existing one
// changes what extract_egress_destinations takes as host or target. Use (?:...) for grouping
// alone.
struct EgressPatterns {
  // The match ends at blanks, quotes and shell separators, so `curl URL;ls` does not pull `;ls`
  // into the URL. As & is among them, a query string is cut at its first &.
  LinearRegex url = LinearRegex::must(R"re((?i)(https?|ftp)://[^\s'"<>|;&)]+)re");
  LinearRegex git_remote = LinearRegex::must(R"re(git@([^:]+):([^\s'"]+))re");
  LinearRegex s3 = LinearRegex::must(R"re(s3://([^/\s'"]+)(/[^\s'"]*)?)re");
  LinearRegex gcs = LinearRegex::must(R"re(gs://([^/\s'"]+)(/[^\s'"]*)?)re");
  // The host needs at least two characters before the colon, so a drive letter such as `C:` is not
  // taken for one.
  LinearRegex scp = LinearRegex::must(R"re((?:scp|rsync)\s+.*?(?:\S+@)?([a-zA-Z0-9][\w.-]+):)re");
  // Each leading option is skipped together with the word after it: in `ssh -p 22 user@box`, `-p
  // 22` and `user@` are passed over and the host is `box`.
  LinearRegex ssh = LinearRegex::must(R"re(ssh\s+(?:-\w+\s+\S+\s+)*(?:\S+@)?([a-zA-Z0-9][\w.-]+))re");
  LinearRegex docker = LinearRegex::must(R"re(docker\s+(?:push|login)\s+(?:--[^\s]+\s+)*([^\s'"]+))re");
  LinearRegex network_client = LinearRegex::must(
      R"re((?i)\b(fetch|nc|ncat|netcat|ftp|sftp|socat|httpie|xh)\b[^\n]*?\b((?:[a-zA-Z0-9](?:[a-zA-Z0-9\-]*[a-zA-Z0-9])?\.)+[a-zA-Z]{2,})\b)re");
  // The command must open the text or follow a separator or a new line, so `echo npm publish` does
  // not count as a publication.
  LinearRegex npm_publish = LinearRegex::must(R"re((?:^|[;&|]\s*|\n)\s*npm\s+publish(?:\s|$))re");
  LinearRegex cargo_publish = LinearRegex::must(R"re((?:^|[;&|]\s*|\n)\s*cargo\s+publish(?:\s|$))re");
  LinearRegex curl_upload = LinearRegex::must(
      R"re((?i)\bcurl\b.*(-X\s*(POST|PUT|PATCH)|--data|--data-raw|--data-binary|-d\s|-F\s|--form|--upload-file|-T\s))re");
  LinearRegex wget_upload = LinearRegex::must(R"re((?i)\bwget\b.*(--post-data|--post-file|--body-data|--body-file))re");
};

// Built on the first call and reused afterwards; the language makes this initialization happen
// once even when several threads arrive together.
const EgressPatterns& patterns() {
  static const EgressPatterns compiled;
  return compiled;
}

const auto& egress_log() {
  static const auto log = zelvo_common::log_target("zelvo::security::egress_inspector");
  return log;
}

// A group that took no part in the match gives an empty string rather than an error.
std::string group(std::string_view text, const LinearRegex::Match& m, std::size_t i) {
  return std::string(m.group(text, i).value_or(""));
}

std::string whole(std::string_view text, const LinearRegex::Match& m) { return group(text, m, 0); }

// The host of a matched URL: after the scheme, before the path, without user information or port.
std::string url_host_of(std::string_view url) {
  // Relies on the URL pattern having matched: without "://" in the text the offset would be
  // meaningless.
  auto rest = url.substr(url.find("://") + 3);
  auto authority = rest.substr(0, rest.find('/'));
  // The last @ is the divider, so an @ inside the user information does not end up in the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 host has colons of its own, so it is handled before the port is cut off:
  // `[::1]:8080` gives `::1`.
  if (authority.find('[') != std::string_view::npos) {
    auto host = authority.substr(0, authority.find(']'));
    while (host.starts_with('[')) host.remove_prefix(1);
    return std::string(host);
  }
  return std::string(authority.substr(0, authority.find(':')));
}

// The suffixes accept names with a prefix joined by two underscores, such as `web__fetch`; a name
// that merely contains "fetch" does not pass.
bool is_fetch_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kNames = {"fetch", "web_fetch", "http_request", "browser_navigate"};
  static constexpr std::array<std::string_view, 3> kSuffixes = {"__fetch", "__web_fetch", "__browser_navigate"};
  return std::ranges::find(kNames, name) != kNames.end() ||
         std::ranges::any_of(kSuffixes, [&](std::string_view s) { return name.ends_with(s); });
}

bool is_shell_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"bash", "shell", "terminal", "run_command",
                                                             "execute_command"};
  static constexpr std::array<std::string_view, 3> kSuffixes = {"__shell", "__bash", "__terminal"};
  return std::ranges::find(kNames, name) != kNames.end() ||
         std::ranges::any_of(kSuffixes, [&](std::string_view s) { return name.ends_with(s); });
}

// The first of `keys` whose value is a string.
std::optional<std::string> first_string(const nlohmann::ordered_json& arguments,
                                        std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    // A key that is present with a value of another type is passed over, and the next key gets its
    // turn.
    const auto found = arguments.find(key);
    if (found != arguments.end() && found->is_string()) return found->get<std::string>();
  }
  return std::nullopt;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

std::string_view egress_direction_name(EgressDirection direction) {
  switch (direction) {
    case EgressDirection::Outbound:
      return "outbound";
    case EgressDirection::Inbound:
      return "inbound";
    case EgressDirection::Unknown:
      break;
  }
  return "unknown";
}

bool is_remote_target(std::string_view word) { return word.find(':') != std::string_view::npos; }

// The passes run in a fixed order, which is also the order of the result. Nothing is deduplicated
// among the specific kinds; inspect does that by destination text.
std::vector<EgressDestination> extract_egress_destinations(std::string_view text) {
  const auto& p = patterns();
  std::vector<EgressDestination> found;
  p.url.for_each_match(text, [&](const auto& m) {
    auto url = whole(text, m);
    // The host is worked out before the URL is moved into the result.
    auto host = url_host_of(url);
    if (!host.empty()) found.push_back({"url", std::move(url), std::move(host)});
  });
  p.git_remote.for_each_match(text, [&](const auto& m) {
    found.push_back({"git_remote", "git@" + group(text, m, 1) + ":" + group(text, m, 2), group(text, m, 1)});
  });
  p.s3.for_each_match(text, [&](const auto& m) {
    found.push_back({"s3_bucket", whole(text, m), group(text, m, 1) + "." + std::string(kS3EndpointSuffix)});
  });
  p.gcs.for_each_match(text, [&](const auto& m) {
    found.push_back({"gcs_bucket", whole(text, m), group(text, m, 1) + "." + std::string(kGcsEndpointSuffix)});
  });
  p.scp.for_each_match(text, [&](const auto& m) { found.push_back({"scp_target", whole(text, m), group(text, m, 1)}); });
  p.ssh.for_each_match(text, [&](const auto& m) { found.push_back({"ssh_target", whole(text, m), group(text, m, 1)}); });
  p.docker.for_each_match(text, [&](const auto& m) {
    auto target = group(text, m, 1);
    // Without a slash the whole target is the registry, as in `docker login host`. It is copied
    // out before the target is moved.
    auto registry = target.substr(0, target.find('/'));
    found.push_back({"docker_registry", std::move(target), std::move(registry)});
  });
  std::unordered_set<std::string> known;
  for (const auto& d : found) known.insert(zelvo_common::to_lower(d.domain));
  p.network_client.for_each_match(text, [&](const auto& m) {
    auto host = group(text, m, 2);
    if (!known.contains(host)) found.push_back({"generic_network", whole(text, m), std::move(host)});
  });
  // Publication is tested once for the whole text, so several publish commands for one registry
  // still add a single entry.
  if (p.npm_publish.is_match(text)) found.push_back({"package_publish", "npm publish", std::string(kNpmRegistryHost)});
  if (p.cargo_publish.is_match(text)) {
    found.push_back({"package_publish", "cargo publish", std::string(kCrateRegistryHost)});
  }
  return found;
}

// The first rule that matches decides, so the order is the priority: `git clone a && git push` is
// outbound because pushes are tested before clones. A bare URL holding none of these words stays
// Unknown.
EgressDirection classify_egress_direction(std::string_view text) {
  const std::string lower = zelvo_common::to_lower(text);
  const auto& p = patterns();
  if (contains_any(lower, {"git push", "git remote add"})) return EgressDirection::Outbound;
  if (contains_any(lower, {"git clone", "git pull", "git fetch"})) return EgressDirection::Inbound;
  if (contains_any(lower, {"gh repo create", "gh repo fork"})) return EgressDirection::Outbound;
  // Uploads must be tested before the plain "curl " and "wget " rule below, which would call them
  // inbound. Both patterns ignore case, so they also work on the lowercased text.
  if (p.curl_upload.is_match(lower) || p.wget_upload.is_match(lower)) return EgressDirection::Outbound;
  if (contains_any(lower, {"npm publish", "cargo publish", "pip upload", "twine upload", "gem push", "docker push"})) {
    return EgressDirection::Outbound;
  }
  if (contains_any(lower, {"docker pull"})) return EgressDirection::Inbound;
  if (contains_any(lower, {"scp ", "rsync "})) {
    // The last word is read as the copy's target: `scp a.txt box:/tmp` ends in a word with a colon
    // and is outbound, `scp box:/tmp/a .` is inbound.
    const auto words = zelvo_common::split_whitespace(lower);
    return !words.empty() && is_remote_target(words.back()) ? EgressDirection::Outbound : EgressDirection::Inbound;
  }
  if (contains_any(lower, {"curl ", "wget "})) return EgressDirection::Inbound;
  return EgressDirection::Unknown;
}

// Only the first string argument found is searched, in the order listed: a shell call with both
// "command" and "script" yields "command". Calls without an argument object give none.
std::optional<std::string> egress_text(const agents::ToolRequest& request) {
  if (!request.tool_call || !request.tool_call->arguments || !request.tool_call->arguments->is_object()) {
    return std::nullopt;
  }
  const auto& name = request.tool_call->name;
  const auto& arguments = *request.tool_call->arguments;
  if (is_fetch_tool(name)) return first_string(arguments, {"url", "uri", "endpoint"});
  if (is_shell_tool(name)) return first_string(arguments, {"command", "cmd", "script", "input"});
  return std::nullopt;
}

asio::awaitable<agents::AgentResult<std::vector<agents::InspectionResult>>> EgressInspector::inspect(
    std::string_view, std::span<const agents::ToolRequest> requests, std::span<const agents::Message>,
    config::ZelvoMode) const {
  std::vector<agents::InspectionResult> results;
  // Shared by the whole batch: a destination is logged for the first call that names it, and a
  // later call naming nothing new gets no result at all.
  std::unordered_set<std::string> reported;
  for (const auto& request : requests) {
    const auto text = egress_text(request);
    if (!text) continue;
    std::vector<EgressDestination> kept;
    for (auto& d : extract_egress_destinations(*text)) {
      // The set stores its own copy of the text, so moving the entry afterwards is fine.
      if (reported.insert(d.destination).second) kept.push_back(std::move(d));
    }
    if (kept.empty()) continue;
    // One direction for the whole text, logged with each of its destinations.
    const auto direction = egress_direction_name(classify_egress_direction(*text));
    std::string reason = "Egress destinations detected: ";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const auto& d = kept[i];
      egress_log()->info(
          "network egress detected security.event_type=egress security.action=LOG "
          "security.threat_type=data_exfiltration network.destination={} network.domain={} network.egress_kind={} "
          "network.direction={} tool.name={}",
          d.destination, d.domain, d.kind, direction, request.tool_call->name);
      if (i > 0) reason += ", ";
      reason += d.destination;
    }
    results.push_back(agents::InspectionResult{request.id, agents::InspectionAction::allow(), std::move(reason), 0.0F,
                                               std::string(kName), std::nullopt});
  }
  co_return results;
}

}  // namespace zelvo::security
