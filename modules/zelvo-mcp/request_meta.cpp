/*
 * Puts the agent's entries into the params of an outgoing request and reads such entries back by
 * key. add_request_meta takes the old `_meta` out of the params, lets request_meta rebuild it,
 * passes it through inject_trace_context for a tool call and puts it back. The trace source is the
 * one piece of shared state: a mutex guards it, and it has to be installed before the calls that
 * should carry a trace.
 */
#include "zelvo-mcp/request_meta.hpp"

#include <array>
#include <mutex>

#include "zelvo-common/ascii_case.hpp"
#include "zelvo-mcp/protocol_records.hpp"

namespace zelvo_mcp {

namespace {

std::mutex trace_source_mutex;
TraceContextSource trace_source;

}  // namespace

Json request_meta(std::optional<Json> existing, std::string_view session_id,
                  const std::optional<std::string>& working_dir,
                  const std::optional<std::string>& tool_call_request_id) {
  Json meta = existing && existing->is_object() ? std::move(*existing) : Json::object();
  // Erased before writing, so that an empty argument leaves no stale entry behind and a rewritten
  // one moves to the end instead of keeping its old place in the ordered object.
  for (auto key : {kMetaSessionId, kMetaWorkingDir, kMetaToolCallRequestId}) meta.erase(std::string(key));
  if (!session_id.empty()) meta[std::string(kMetaSessionId)] = std::string(session_id);
  if (working_dir && !working_dir->empty()) meta[std::string(kMetaWorkingDir)] = *working_dir;
  if (tool_call_request_id && !tool_call_request_id->empty()) {
    meta[std::string(kMetaToolCallRequestId)] = *tool_call_request_id;
  }
  return meta;
}

bool takes_request_meta(std::string_view method) {
  constexpr std::array<std::string_view, 6> kMethods = {method::kListTools,     method::kCallTool,
                                                        method::kListResources, method::kReadResource,
                                                        method::kListPrompts,   method::kGetPrompt};
  for (auto m : kMethods) {
    if (m == method) return true;
  }
  return false;
}

std::optional<Json> add_request_meta(std::string_view method, std::optional<Json> params, std::string_view session_id,
                                     const std::optional<std::string>& working_dir,
                                     const std::optional<std::string>& tool_call_request_id) {
  if (!takes_request_meta(method)) return params;
  const bool tool_call = method == method::kCallTool;
  Json body = params && params->is_object() ? std::move(*params) : Json::object();
  std::optional<Json> existing;
  // Moving the value out leaves the key in place, so the check below still finds it and the new
  // object lands at its old position among the params.
  if (auto it = body.find("_meta"); it != body.end()) existing = std::move(*it);
  Json meta = request_meta(std::move(existing), session_id, working_dir,
                           tool_call ? tool_call_request_id : std::optional<std::string>());
  if (tool_call) meta = inject_trace_context(std::move(meta));
  if (body.contains("_meta")) {
    body["_meta"] = std::move(meta);
  } else {
    // `_meta` leads the parameters, as the records write it.
    Json ordered = Json::object();
    ordered["_meta"] = std::move(meta);
    for (auto& [key, value] : body.items()) ordered[key] = std::move(value);
    body = std::move(ordered);
  }
  return body;
}

void set_trace_context_source(TraceContextSource source) {
  std::lock_guard lock(trace_source_mutex);
  trace_source = std::move(source);
}

Json inject_trace_context(Json meta) {
  TraceContextSource source;
  {
    // The source is copied under the lock and called after it is released, so a slow source blocks
    // no other thread and one that installs a new source does not deadlock.
    std::lock_guard lock(trace_source_mutex);
    source = trace_source;
  }
  if (!source) return meta;
  for (auto& [key, value] : source()) {
    if (!value.empty()) meta[key] = std::move(value);
  }
  return meta;
}

std::optional<std::string> meta_get_str(const Json* meta, std::string_view key) {
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  for (const auto& [k, v] : meta->items()) {
    if (!zelvo_common::equal_ignoring_ascii_case(k, key)) continue;
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zelvo_mcp
