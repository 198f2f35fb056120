/*
 * Takes a caller's W3C trace context from a request's meta object and records it on a new turn
 * span. A missing or malformed traceparent drops the tracestate too, but the span is still
 * created, just without those attributes.
 */
#include "zelvo/tracing/trace_context.hpp"

#include <algorithm>
#include <memory>

namespace zelvo::tracing {

namespace {

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool all_zeros(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

bool valid_traceparent(std::string_view text) {
  // The length is 2 + 32 + 16 + 2 characters plus three dashes, 55 in all. It is checked first so
  // that the indexes up to 52 are in range.
  if (text.size() != 55 || text[2] != '-' || text[35] != '-' || text[52] != '-') return false;
  const auto version = text.substr(0, 2);
  const auto trace_id = text.substr(3, 32);
  const auto parent_id = text.substr(36, 16);
  const auto flags = text.substr(53, 2);
  if (!lower_hex(version) || !lower_hex(trace_id) || !lower_hex(parent_id) || !lower_hex(flags)) return false;
  // W3C Trace Context rules out version ff and ids made up of zeros alone.
  return version != "ff" && !all_zeros(trace_id) && !all_zeros(parent_id);
}

}  // namespace

std::optional<TraceContext> trace_context_from_meta(const std::optional<nlohmann::ordered_json>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto parent = meta->find("traceparent");
  if (parent == meta->end() || !parent->is_string()) return std::nullopt;
  const auto& text = parent->get_ref<const std::string&>();
  if (!valid_traceparent(text)) return std::nullopt;
  TraceContext context{text, std::nullopt};
  auto state = meta->find("tracestate");
  // A tracestate that is not a string is ignored, and the traceparent still counts.
  if (state != meta->end() && state->is_string()) context.tracestate = state->get<std::string>();
  return context;
}

SpanPtr turn_span_from_meta(std::string name, const std::optional<nlohmann::ordered_json>& meta) {
  // "session.id" gets no value here, but it has to be declared now, since Span drops records of
  // undeclared fields.
  auto span = std::make_shared<Span>(std::move(name),
                                     std::initializer_list<std::string_view>{"session.id", "traceparent", "tracestate"});
  if (auto context = trace_context_from_meta(meta)) {
    span->record("traceparent", context->traceparent);
    if (context->tracestate) span->record("tracestate", *context->tracestate);
  }
  return span;
}

}  // namespace zelvo::tracing
