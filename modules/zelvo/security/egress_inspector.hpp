#pragma once

// The egress inspector: for the shell and fetch tool calls of each batch it finds the network
// destinations named in the command line or URL (URLs, git remotes, storage buckets, remote copy
// and shell targets, container registries, other network clients, package publication), logs
// each one with a guess of the traffic's direction, and attaches an informational result to the
// call. It never blocks, asks or changes anything.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/agents/tool_inspection.hpp"

namespace zelvo::security {

// The hosts that bucket references and package publication reach.
inline constexpr std::string_view kS3EndpointSuffix = "s3.amazonaws.com";
inline constexpr std::string_view kGcsEndpointSuffix = "storage.googleapis.com";
inline constexpr std::string_view kNpmRegistryHost = "registry.npmjs.org";
inline constexpr std::string_view kCrateRegistryHost = "crates.io";

struct EgressDestination {
  // "url", "git_remote", "s3_bucket", "gcs_bucket", "scp_target", "ssh_target",
  // "docker_registry", "generic_network" or "package_publish".
  std::string kind;
  // What names the destination in the text.
  std::string destination;
  // The host it reaches.
  std::string domain;
  bool operator==(const EgressDestination&) const = default;
};

enum class EgressDirection : std::uint8_t { Outbound, Inbound, Unknown };

// "outbound", "inbound", "unknown".
std::string_view egress_direction_name(EgressDirection direction);

// Every destination in a command or URL text, duplicates included, kind by kind.
std::vector<EgressDestination> extract_egress_destinations(std::string_view text);
EgressDirection classify_egress_direction(std::string_view text);
// A word that names a remote place ("host:path").
bool is_remote_target(std::string_view word);

// The text of a shell or fetch tool call that is searched, or none for other calls.
std::optional<std::string> egress_text(const agents::ToolRequest& request);

class EgressInspector final : public agents::ToolInspector {
 public:
  static constexpr std::string_view kName = "egress";
  std::string_view name() const override { return kName; }
  boost::asio::awaitable<agents::AgentResult<std::vector<agents::InspectionResult>>> inspect(
      std::string_view session_id, std::span<const agents::ToolRequest> requests,
      std::span<const agents::Message> conversation, config::ZelvoMode mode) const override;
  // Always: nothing turns it off.
  bool is_enabled() const override { return true; }
};

}  // namespace zelvo::security
