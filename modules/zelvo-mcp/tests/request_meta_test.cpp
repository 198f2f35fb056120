/*
 * Checks how request metadata, running tool calls, the client identity, the offered protocol
 * versions and the working directory URI come out for given inputs. JSON results are mostly
 * compared as dumped text, so the order of keys counts as well as their values. The tool call
 * tests share one ActiveToolCalls object between registration handles and lookups, and the
 * lifetimes of the handles decide what a lookup finds. The trace context source and
 * ZELVO_MCP_CLIENT_VERSION reach beyond a single test, so tests that depend on them set them
 * explicitly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-mcp/active_tool_calls.hpp"
#include "zelvo-mcp/client_identity.hpp"
#include "zelvo-mcp/mcp_client_handler.hpp"
#include "zelvo-mcp/request_meta.hpp"

namespace {

using namespace zelvo_mcp;
using zelvo_testing::HasValue;

// Expected texts pass through here too, so line breaks and spaces inside raw literals do not
// matter when dumps are compared, while key order does.
Json parse(std::string_view text) { return Json::parse(text); }

// --- request meta -------------------------------------------------------------------------------

struct MetaCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold just letters,
  // digits and underscores.
  const char* name;
  // nullopt stands for a request without metadata, which is a different input from an empty
  // object.
  std::optional<const char*> existing;
  std::string session;
  std::optional<std::string> working_dir;
  std::optional<std::string> tool_call;
  const char* expected;
};

class RequestMetaTest : public ::testing::TestWithParam<MetaCase> {};

TEST_P(RequestMetaTest, ReplacesTheAgentEntriesAndAppendsThemInOrder) {
  const auto& c = GetParam();
  std::optional<Json> existing;
  if (c.existing) existing = parse(*c.existing);
  EXPECT_EQ(request_meta(existing, c.session, c.working_dir, c.tool_call).dump(), parse(c.expected).dump());
}

// In old_entry_replaced_after_unrelated the old session entry is taken out, "k" moves to the front
// and the new entry is appended behind it. Removal compares keys exactly, so "Agent-Session-Id"
// survives beside the new lower-case key.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestMetaTest,
    ::testing::Values(
        MetaCase{"session_only", std::nullopt, "s1", std::nullopt, std::nullopt, R"({"agent-session-id":"s1"})"},
        MetaCase{"empty_session_writes_nothing", std::nullopt, "", std::nullopt, std::nullopt, "{}"},
        MetaCase{"all_three", std::nullopt, "s1", "/w", "call-1",
                 R"({"agent-session-id":"s1","agent-working-dir":"/w","agent-tool-call-request-id":"call-1"})"},
        MetaCase{"empty_values_left_out", std::nullopt, "s1", "", "", R"({"agent-session-id":"s1"})"},
        MetaCase{"old_entry_replaced_after_unrelated", R"({"agent-session-id":"old","k":1})", "new", std::nullopt,
                 std::nullopt, R"({"k":1,"agent-session-id":"new"})"},
        MetaCase{"other_case_key_left_in_place", R"({"Agent-Session-Id":"x"})", "s1", std::nullopt, std::nullopt,
                 R"({"Agent-Session-Id":"x","agent-session-id":"s1"})"},
        MetaCase{"old_entries_removed_without_new_values",
                 R"({"agent-working-dir":"/old","agent-tool-call-request-id":"c"})", "", std::nullopt, std::nullopt,
                 "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddRequestMeta, OnlyToolCallsCarryTheToolCallIdAndTraceContext) {
  // The empty tracestate is there on purpose: the expected metadata below holds traceparent alone,
  // so an empty value must be dropped.
  set_trace_context_source([] {
    return std::vector<std::pair<std::string, std::string>>{
        {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}, {"tracestate", ""}};
  });
  auto call = add_request_meta("tools/call", parse(R"({"name":"t"})"), "s1", "/w", "c1");
  auto list = add_request_meta("tools/list", parse("{}"), "s1", "/w", "c1");
  // ping is passed no params and must get none back, even though a session, a directory and a call
  // id are at hand.
  auto other = add_request_meta("ping", std::nullopt, "s1", "/w", "c1");
  // The source is cleared before the first ASSERT, because a failing ASSERT leaves the test at
  // once and would let the source leak into later tests such as InjectTraceContext.
  set_trace_context_source(nullptr);

  ASSERT_TRUE(call.has_value());
  // With no "_meta" in the params, the new member goes in front of "name".
  EXPECT_EQ(call->dump(), parse(R"({"_meta":{"agent-session-id":"s1","agent-working-dir":"/w",
      "agent-tool-call-request-id":"c1","traceparent":"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
      "name":"t"})")
                              .dump());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->dump(), parse(R"({"_meta":{"agent-session-id":"s1","agent-working-dir":"/w"}})").dump());
  EXPECT_FALSE(other.has_value());
}

TEST(AddRequestMeta, KeepsTheRequestsOwnMetaWhereItStands) {
  auto params =
      add_request_meta("resources/read", parse(R"({"uri":"u","_meta":{"k":true}})"), "s1", std::nullopt, std::nullopt);
  ASSERT_TRUE(params.has_value());
  // An existing "_meta" keeps its place after "uri", and its own entry "k" stays ahead of the
  // appended session id.
  EXPECT_EQ(params->dump(), parse(R"({"uri":"u","_meta":{"k":true,"agent-session-id":"s1"}})").dump());
}

TEST(InjectTraceContext, WritesNothingWithoutASource) {
  EXPECT_EQ(inject_trace_context(parse(R"({"a":1})")).dump(), R"({"a":1})");
}

TEST(MetaGetStr, MatchesKeysIgnoringAsciiCaseAndOnlyTakesStrings) {
  // Two keys match when case is ignored; the first in document order wins, so "later" is not
  // returned.
  const Json meta = parse(R"({"other":"x","AGENT-TOOL-CALL-REQUEST-ID":"c9","agent-tool-call-request-id":"later"})");
  EXPECT_EQ(meta_get_str(&meta, "agent-tool-call-request-id"), "c9");
  // The first matching key also settles the result when its value is no string: 5 gives nullopt,
  // and the search does not go on to "c".
  const Json number = parse(R"({"agent-tool-call-request-id":5,"Agent-Tool-Call-Request-Id":"c"})");
  EXPECT_EQ(meta_get_str(&number, "agent-tool-call-request-id"), std::nullopt);
  EXPECT_EQ(meta_get_str(nullptr, "x"), std::nullopt);
  const Json not_object = parse("[1]");
  EXPECT_EQ(meta_get_str(&not_object, "x"), std::nullopt);
}

// --- active tool calls ----------------------------------------------------------------------------

TEST(ActiveToolCalls, RegistrationsCountCopiesAndReleaseOnDrop) {
  auto calls = std::make_shared<ActiveToolCalls>();
  {
    auto first = register_active_tool_call(calls, "s", "c1");
    auto second = register_active_tool_call(calls, "s", "c1");
    // The same id registered twice is kept as two entries, so one finished call cannot hide
    // another that is still running.
    EXPECT_EQ(calls->of_session("s"), (std::vector<std::string>{"c1", "c1"}));
    first.release();
    EXPECT_EQ(calls->of_session("s"), (std::vector<std::string>{"c1"}));
    first.release();  // a second release changes nothing
    EXPECT_EQ(calls->of_session("s"), (std::vector<std::string>{"c1"}));
  }
  // Leaving the block dropped both handles: second removed the remaining entry, and first, already
  // released, had nothing left to remove.
  EXPECT_TRUE(calls->of_session("s").empty());
}

// Without a usable echoed id the answer depends on the number of calls in the session: none is an
// error, one is the answer, two are ambiguous.
TEST(ToolCallForRequest, EchoedIdFirstThenTheSessionsOneCall) {
  auto calls = std::make_shared<ActiveToolCalls>();
  const Json no_meta = Json::object();
  EXPECT_THAT(tool_call_for_request(*calls, &no_meta, "s"),
              zelvo_testing::HasError(
                  ::testing::Field(&zelvo_provider_types::mcp::ErrorData::message, std::string(kUnresolvedToolCall))));

  // The handle needs a name, since a discarded temporary would release the registration at the end
  // of the statement.
  auto a = register_active_tool_call(calls, "s", "call-a");
  EXPECT_THAT(tool_call_for_request(*calls, &no_meta, "s"), HasValue(std::string("call-a")));
  EXPECT_THAT(tool_call_for_request(*calls, &no_meta, "other"), zelvo_testing::HasError(::testing::_));

  auto b = register_active_tool_call(calls, "s", "call-b");
  auto ambiguous = tool_call_for_request(*calls, &no_meta, "s");
  ASSERT_FALSE(ambiguous.has_value());
  // -32603 is the JSON-RPC code for an internal error.
  EXPECT_EQ(ambiguous.error().code, -32603);
  EXPECT_EQ(ambiguous.error().message, kAmbiguousToolCall);
  EXPECT_FALSE(ambiguous.error().data.has_value());

  // The echoed id settles the case that was ambiguous a moment ago, and its key matches despite
  // the different case.
  const Json echoed = parse(R"({"Agent-Tool-Call-Request-Id":"call-b"})");
  EXPECT_THAT(tool_call_for_request(*calls, &echoed, "s"), HasValue(std::string("call-b")));
  // A numeric id counts as no id, so the lookup falls back to the session and meets the two
  // running calls again.
  const Json numeric = parse(R"({"agent-tool-call-request-id":7})");
  EXPECT_EQ(tool_call_for_request(*calls, &numeric, "s").error().message, kAmbiguousToolCall);

  // Releasing one of the two calls makes the session unambiguous again.
  a.release();
  EXPECT_THAT(tool_call_for_request(*calls, &no_meta, "s"), HasValue(std::string("call-b")));
}

// --- identity -----------------------------------------------------------------------------------

TEST(ClientInfo, AnnouncesRootsElicitationAndTheDefaultIdentity) {
  // A value inherited from the surrounding environment would replace the default version expected
  // below.
  platform::ScopedEnv unset("ZELVO_MCP_CLIENT_VERSION", std::nullopt);
  // The members are given by position: the second holds the overrides, the third the pinned
  // protocol version and the last the apps flag.
  ClientIdentity identity{"zelvo", std::nullopt, std::nullopt, nullptr, false};
  EXPECT_EQ(zelvo_common::to_json_value(client_info(identity)).dump(),
            parse(R"({"protocolVersion":"2026-07-28","capabilities":{"roots":{},"elicitation":{},"extensions":{}},
                "clientInfo":{"name":"zelvo","version":"1.34.0"}})")
                .dump());
}

TEST(ClientInfo, OverridesPinnedVersionAppsAndTheEnvironment) {
  platform::ScopedEnv version("ZELVO_MCP_CLIENT_VERSION", "9.9.9");
  ClientIdentity apps{"zelvo", std::nullopt, "2025-11-25", nullptr, true};
  auto info = client_info(apps);
  EXPECT_EQ(info.protocol_version, "2025-11-25");
  EXPECT_EQ(info.client_info.version, "9.9.9");
  EXPECT_EQ(info.capabilities.extensions->dump(),
            R"({"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}})");

  // The environment still says 9.9.9 here, so "2.0" shows that an override beats the variable. The
  // apps flag is set as well, yet the override's extensions replace the apps entry instead of
  // being merged with it.
  ClientIdentity overridden{"zelvo", ClientOverrides{"desk", "2.0", parse(R"({"x/y":{"a":1}})"), true}, std::nullopt,
                            nullptr, true};
  info = client_info(overridden);
  EXPECT_EQ(info.client_info.name, "desk");
  EXPECT_EQ(info.client_info.version, "2.0");
  EXPECT_EQ(info.capabilities.extensions->dump(), R"({"x/y":{"a":1}})");
  EXPECT_FALSE(info.capabilities.sampling.has_value());

  // Overrides without use_extensions fall back to the apps flag.
  ClientIdentity unused{"zelvo", ClientOverrides{std::nullopt, std::nullopt, parse(R"({"x/y":{}})"), false},
                        std::nullopt, nullptr, false};
  EXPECT_EQ(client_info(unused).capabilities.extensions->dump(), "{}");
  EXPECT_EQ(client_info(unused).client_info.name, "zelvo");
}

TEST(VersionOffer, FollowsThePinnedVersion) {
  auto open = version_offer(std::nullopt);
  EXPECT_EQ(open.versions, (std::vector<std::string>{"2026-07-28", "2025-11-25"}));
  EXPECT_FALSE(open.plain);
  EXPECT_TRUE(accepts_version(open, "2025-11-25"));
  EXPECT_FALSE(accepts_version(open, "2025-06-18"));

  // The outcomes agree with comparing the text against "2026-07-28": the longer "2026-07-28-x"
  // sorts after it and is offered alone, whereas the shorter "2026-07-2" in the next loop sorts
  // before it and gives a plain offer.
  for (const char* v : {"2026-07-28", "2027-01-01", "2026-07-28-x"}) {
    auto pinned = version_offer(std::string(v));
    EXPECT_EQ(pinned.versions, std::vector<std::string>{v}) << v;
    EXPECT_FALSE(pinned.plain) << v;
    EXPECT_FALSE(accepts_version(pinned, "2025-11-25")) << v;
  }
  for (const char* v : {"2025-11-25", "2026-07-2"}) {
    EXPECT_TRUE(version_offer(std::string(v)).plain) << v;
  }
  auto plain = version_offer(std::string("2025-11-25"));
  EXPECT_TRUE(accepts_version(plain, "2025-11-25"));
  // A plain offer also accepts an older version than the pinned one, which a non-plain offer
  // refuses.
  EXPECT_TRUE(accepts_version(plain, "2025-06-18"));
  EXPECT_FALSE(accepts_version(plain, "2026-07-28"));
}

// --- roots --------------------------------------------------------------------------------------

TEST(WorkingDirRootUri, PercentEncodesComponentsAndKeepsRelativePathsAsTheyAre) {
  EXPECT_EQ(working_dir_root_uri("/work/repo"), "file:///work/repo");
  EXPECT_EQ(working_dir_root_uri("/work/repo/"), "file:///work/repo");
  // The slashes stay as separators while each component is encoded. A literal "%" turns into
  // "%25", and "ü" becomes its two UTF-8 bytes, C3 and BC.
  EXPECT_EQ(working_dir_root_uri("/a b/c#d/%e/ü"), "file:///a%20b/c%23d/%25e/%C3%BC");
  EXPECT_EQ(working_dir_root_uri("/"), "file:///");
  EXPECT_EQ(working_dir_root_uri("rel/dir"), "file://rel/dir");
}

}  // namespace
