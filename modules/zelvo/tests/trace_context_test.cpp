/*
 * Checks how a caller's trace context is read from request metadata and how it reaches the span of
 * a turn. A table of metadata values goes through trace_context_from_meta, where just the presence
 * of a result is compared; turn_span_from_meta is then judged by the attributes of the spans it
 * builds, with and without metadata.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/tracing/trace_context.hpp"

namespace zelvo::tracing {
namespace {

using Json = nlohmann::ordered_json;

// The valid form that the malformed rows below vary one part at a time: two hex digits of version,
// 32 of trace id, 16 of parent id and two of flags.
constexpr const char* kParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(TraceContext, OnlyAWellFormedTraceparentIsTheCallersContext) {
  struct Case {
    const char* name;
    std::optional<Json> meta;
    bool found;
  };
  const std::vector<Case> cases = {
      {"no meta", std::nullopt, false},
      {"meta without context", Json{{"other", 1}}, false},
      {"well formed", Json{{"traceparent", kParent}}, true},
      {"upper-case hex", Json{{"traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"}}, false},
      {"zero trace id", Json{{"traceparent", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"}}, false},
      {"zero parent id", Json{{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01"}}, false},
      {"version ff", Json{{"traceparent", "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}, false},
      {"too short", Json{{"traceparent", "00-4bf92f3577b34da6-00f067aa0ba902b7-01"}}, false},
      {"not a text", Json{{"traceparent", 7}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trace_context_from_meta(c.meta).has_value(), c.found) << c.name;
  }
}

TEST(TraceContext, TheTurnSpanCarriesTheCallersContext) {
  Json meta{{"traceparent", kParent}, {"tracestate", "zelvo=1"}};
  auto span = turn_span_from_meta("acp.prompt", meta);
  EXPECT_EQ(span->name(), "acp.prompt");
  EXPECT_EQ(span->attribute("traceparent"), Json(kParent));
  EXPECT_EQ(span->attribute("tracestate"), Json("zelvo=1"));
  auto plain = turn_span_from_meta("acp.prompt", std::nullopt);
  EXPECT_EQ(plain->attribute("traceparent"), std::nullopt);
  // Without metadata the span still declares session.id, so the key is known before it has a
  // value.
  EXPECT_TRUE(plain->declares("session.id"));
}

}  // namespace
}  // namespace zelvo::tracing
