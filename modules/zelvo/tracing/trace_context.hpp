#pragma once

// A W3C Trace Context that a caller passes along with a request, so that the work it asks for is
// traced as part of the caller's trace.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo/tracing/span.hpp"

namespace zelvo::tracing {

struct TraceContext {
  std::string traceparent;
  std::optional<std::string> tracestate;
  bool operator==(const TraceContext&) const = default;
};

// The context under "traceparent" (and "tracestate") of a request's `_meta`; none when there is
// no well-formed traceparent ("00-" 32 hex digits "-" 16 hex digits "-" 2 hex digits, the ids not
// all zeros).
std::optional<TraceContext> trace_context_from_meta(const std::optional<nlohmann::ordered_json>& meta);

// A new span for a turn, with fields "session.id", "traceparent" and "tracestate"; the caller's
// context, when the meta carries one, is recorded on it as the span's remote parent.
SpanPtr turn_span_from_meta(std::string name, const std::optional<nlohmann::ordered_json>& meta);

}  // namespace zelvo::tracing
