/*
 * Logs that generated labels are unavailable, at most once per kind and process, and builds the
 * JSON entry that carries a chain's summary. The two spawn functions start no task; their by-value
 * arguments are dropped on return.
 */
#include "zelvo/acp/server/tool_calls/enrichment/label_tasks.hpp"

#include <atomic>

#include "zelvo-common/log.hpp"
#include "zelvo/acp/server/acp_server.hpp"

namespace zelvo::acp {

namespace {

// The model-backed title and summary tasks are not part of this build: each kind says so once
// per process instead of starting.
void warn_once(std::atomic<bool>& warned, const char* text) {
  // The exchange sets the flag and returns its old value in one atomic step, so of several threads
  // arriving together exactly one sees false and logs.
  if (warned.exchange(true)) return;
  zelvo_common::log_target("zelvo::acp::server")->warn("{}", text);
}

// Separate flags keep a warning about titles from silencing the one about summaries.
std::atomic<bool> title_warned{false};
std::atomic<bool> summary_warned{false};

}  // namespace

void spawn_tool_call_title(std::shared_ptr<agents::AgentServices>, zelvo_jsonrpc::ConnectionContext, std::string,
                           zelvo_provider_types::ToolRequest) {
  warn_once(title_warned, "tool-call titles are not available in this build");
}

void spawn_tool_chain_summary(const AcpServer& server, std::string, zelvo_jsonrpc::ConnectionContext, ToolChain) {
  if (!AcpServer::flag(server.supports_tool_call_label_enrichment)) return;
  warn_once(summary_warned, "tool-chain summaries are not available in this build");
}

nlohmann::ordered_json tool_chain_summary_meta(const ToolChainSummary& summary) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["summary"] = summary.summary;
  entry["count"] = summary.count;
  // The nested braces form an object with one key, since the inner pair starts with a string.
  return nlohmann::ordered_json{{"toolChainSummary", std::move(entry)}};
}

}  // namespace zelvo::acp
