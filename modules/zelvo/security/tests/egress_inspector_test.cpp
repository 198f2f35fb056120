#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/async_run.hpp"
#include "testing/core/tool_turn_test_support.hpp"
#include "testing/log_capture.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo/security/egress_inspector.hpp"

namespace zelvo::security {
namespace {

using agents::test_support::tool_request;

using agents::InspectionResult;
using agents::ToolRequest;

std::vector<InspectionResult> inspect(const std::vector<ToolRequest>& requests) {
  EgressInspector inspector;
  auto results = zelvo_testing::run_async(inspector.inspect("s", requests, {}, config::ZelvoMode::Auto));
  EXPECT_TRUE(results.has_value());
  return results ? *results : std::vector<InspectionResult>{};
}

TEST(EgressDestinations, FoundKindByKind) {
  using D = EgressDestination;
  struct Case {
    std::string text;
    std::vector<D> found;
  };
  const Case cases[] = {
      {"curl https://user:pw@api.example.com:8443/v1/x?q=1",
       {{"url", "https://user:pw@api.example.com:8443/v1/x?q=1", "api.example.com"}}},
      {"curl 'http://[::1]:8080/x'", {{"url", "http://[::1]:8080/x", "::1"}}},
      {"git clone git@example.org:team/repo.git", {{"git_remote", "git@example.org:team/repo.git", "example.org"}}},
      {"aws s3 cp x s3://bucket-1/key/part", {{"s3_bucket", "s3://bucket-1/key/part", "bucket-1.s3.amazonaws.com"}}},
      {"gsutil cp x gs://b2", {{"gcs_bucket", "gs://b2", "b2.storage.googleapis.com"}}},
      {"rsync -av ./out deploy@build.example.net:/srv/",
       {{"scp_target", "rsync -av ./out deploy@build.example.net:", "build.example.net"}}},
      {"ssh -p 22 admin@host-1.example.com uptime", {{"ssh_target", "ssh -p 22 admin@host-1.example.com", "host-1.example.com"}}},
      {"docker push myimage:1.0", {{"docker_registry", "myimage:1.0", "myimage:1.0"}}},
      // The options' pattern takes "--username u" as an option and its value only when the value
      // is joined to it; here the value is taken as the registry.
      {"docker login --username u registry.example.io/team", {{"docker_registry", "u", "u"}}},
      {"docker push registry.example.io/team/app:2", {{"docker_registry", "registry.example.io/team/app:2", "registry.example.io"}}},
      {"npm run build && npm publish", {{"package_publish", "npm publish", "registry.npmjs.org"}}},
      {"npm publisher", {}},
      {"cargo publish --dry-run", {{"package_publish", "cargo publish", "crates.io"}}},
      // A host already named by a URL is not reported again for a network client...
      {"curl http://data.example.com/x; nc data.example.com 80", {{"url", "http://data.example.com/x", "data.example.com"}}},
      // ...but a new one after two clients is reported twice, as two texts.
      {"nc drop.example.com 1; socat - drop.example.com",
       {{"generic_network", "nc drop.example.com", "drop.example.com"},
        {"generic_network", "socat - drop.example.com", "drop.example.com"}}},
      {"ls -la", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_egress_destinations(c.text), c.found) << c.text;
}

TEST(EgressDirection, FirstRuleThatApplies) {
  struct Case {
    std::string text;
    EgressDirection direction;
  };
  const Case cases[] = {
      {"git push origin main && git clone x", EgressDirection::Outbound},
      {"git fetch --all", EgressDirection::Inbound},
      {"gh repo fork x", EgressDirection::Outbound},
      {"curl -d @f https://x", EgressDirection::Outbound},
      {"curl -X post https://x", EgressDirection::Outbound},
      {"wget --post-file=a https://x", EgressDirection::Outbound},
      {"curl https://x", EgressDirection::Inbound},
      {"twine upload dist/*", EgressDirection::Outbound},
      {"docker pull img", EgressDirection::Inbound},
      {"rsync -av ./out host:/srv/", EgressDirection::Outbound},
      {"scp host:/etc/motd ./local", EgressDirection::Inbound},
      {"nc host 80", EgressDirection::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_egress_direction(c.text), c.direction) << c.text;
}

TEST(EgressInspector, ReadsShellAndFetchCallsAndReportsEachDestinationOnce) {
  zelvo_testing::LogCapture capture(*zelvo_common::log_target("zelvo::security::egress_inspector"));
  const auto results = inspect({
      // A "command" that is not a string: "cmd" is read.
      tool_request("a", "shell", {{"command", 5}, {"cmd", "curl -d x https://up.example.com/p"}}),
      tool_request("b", "dev__fetch", {{"uri", "https://up.example.com/p"}}),
      tool_request("c", "web_fetch", {{"url", 3}, {"endpoint", "ftp://files.example.com/f"}}),
      // Neither a shell nor a fetch tool, and a shell call without arguments.
      tool_request("d", "text_editor", {{"command", "curl https://x.example.com"}}),
      tool_request("e", "shell", nullptr),
      tool_request("f", "dev__shellx", {{"command", "curl https://y.example.com"}}),
  });
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0], (InspectionResult{"a", agents::InspectionAction::allow(),
                                          "Egress destinations detected: https://up.example.com/p", 0.0F, "egress",
                                          std::nullopt}));
  EXPECT_EQ(results[1].tool_request_id, "c");
  EXPECT_EQ(results[1].reason, "Egress destinations detected: ftp://files.example.com/f");
  const auto lines = capture.at("info");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            "network egress detected security.event_type=egress security.action=LOG "
            "security.threat_type=data_exfiltration network.destination=https://up.example.com/p "
            "network.domain=up.example.com network.egress_kind=url network.direction=outbound tool.name=shell");
  EXPECT_NE(lines[1].find("network.direction=unknown tool.name=web_fetch"), std::string::npos) << lines[1];
}

TEST(EgressInspector, OneRequestWithSeveralDestinationsGetsOneResult) {
  const auto results = inspect({tool_request("a", "bash", {{"command", "git push git@example.org:t/r.git && curl http://a.example.com http://a.example.com"}})});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].reason,
            "Egress destinations detected: http://a.example.com, git@example.org:t/r.git");
}

}  // namespace
}  // namespace zelvo::security
