#pragma once

// Whole-turn tests of the tool approval road: a real session store holding one session in a
// chosen approval mode, messages built the way the reply machine stores them, a reply machine
// over "tool_approval", a stand-in for the tool batch and "remaining_tool_calls", and the user's
// permission file in a configuration directory of the test's own.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "testing/core/store_test_support.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/machine/machine.hpp"
#include "zelvo/agents/remaining_tool_calls.hpp"
#include "zelvo/agents/state_machine/session.hpp"
#include "zelvo/agents/tool_approval.hpp"
#include "zelvo/agents/tool_confirmation_index.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/security/security_inspectors.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::agents::test_support {

namespace pt = zelvo_provider_types;
namespace mcp = zelvo_provider_types::mcp;
using session::test_support::run_async;
using session::test_support::TempDir;

inline pt::ToolRequest tool_request(std::string id, std::string name,
                                    nlohmann::ordered_json arguments = nlohmann::ordered_json::object()) {
  pt::ToolRequest r;
  r.id = std::move(id);
  mcp::CallToolRequestParams call;
  call.name = std::move(name);
  if (!arguments.is_null()) call.arguments = std::move(arguments);
  r.tool_call = std::move(call);
  return r;
}

inline pt::ToolRequest unparsed_request(std::string id) {
  pt::ToolRequest r;
  r.id = std::move(id);
  r.tool_call = std::unexpected(mcp::ErrorData{-32602, "bad json", std::nullopt});
  return r;
}

inline pt::ToolRequest with_meta(pt::ToolRequest r, std::string key, bool value) {
  if (!r.meta) r.meta = nlohmann::ordered_json::object();
  (*r.meta)[key] = value;
  return r;
}

inline pt::Message user_text(std::string text) { return pt::with_text(pt::new_user_message(), text); }

// An assistant reply holding `requests`; without `advertised` it carries no inference record (so
// it offers every request), with it the record of a model call that offered those tools.
inline pt::Message assistant_with(std::vector<pt::ToolRequest> requests,
                                  std::optional<std::vector<std::string>> advertised = std::nullopt) {
  auto m = pt::new_assistant_message();
  for (auto& r : requests) m.content.emplace_back(std::move(r));
  if (advertised) {
    m.metadata.inference = pt::InferenceMetadata{};
    m.metadata.inference->provider = "scripted";
    std::map<std::string, nlohmann::ordered_json> ops;
    ops["llm"] = nlohmann::ordered_json{{"advertised_tools", *advertised}};
    m.metadata.operations = std::move(ops);
  }
  return m;
}

inline pt::Message tool_answer(std::string id, std::string text) {
  pt::ToolResponse response;
  response.id = std::move(id);
  mcp::CallToolResult result;
  result.content.emplace_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  response.tool_result = std::move(result);
  return pt::message_with_content(pt::new_user_message(), std::move(response));
}

inline pt::Message confirmation_asked(std::string id, std::string tool) {
  pt::ToolConfirmationData asked;
  asked.id = std::move(id);
  asked.tool_name = std::move(tool);
  auto m = pt::message_with_content(pt::new_assistant_message(), pt::ActionRequired{std::move(asked)});
  m.metadata.agent_visible = false;
  return m;
}

inline pt::Message decision_recorded(std::string id, pt::Permission permission) {
  auto m = pt::message_with_content(pt::new_user_message(),
                                    pt::ActionRequired{pt::ToolConfirmationResponseData{std::move(id), permission}});
  m.metadata.user_visible = false;
  m.metadata.agent_visible = false;
  return m;
}

// The first text of a tool response, or its error message.
inline std::string response_text(const pt::ToolResponse& r) {
  if (!r.tool_result) return "error " + std::to_string(r.tool_result.error().code) + ": " + r.tool_result.error().message;
  for (const auto& c : r.tool_result->content)
    if (const auto* t = std::get_if<mcp::TextContent>(&c)) return t->text;
  return "";
}

// Stand-in for the tool batch: answers every runnable request with "ran <tool>".
class RunEverythingRunnable final : public Operation {
 public:
  std::string_view name() const override { return "tool_execution"; }
  boost::asio::awaitable<AgentResult<std::optional<Step>>> step(const Session&, const Conversation& conversation,
                                                               const StepContext&) override {
    auto tail = kickoff_tail(conversation);
    if (!tail) co_return std::unexpected(tail.error());
    auto answers = pt::new_user_message();
    for (const auto& entry : collect_pending_tool_requests(*tail)) {
      if (entry.disposition.kind != ToolDisposition::Kind::Execute) continue;
      pt::ToolResponse response;
      response.id = entry.request.id;
      response.tool_result = text_tool_result("ran " + entry.request.tool_call->name, false);
      answers.content.emplace_back(std::move(response));
      ran.push_back(entry.request.id);
    }
    if (answers.content.empty()) co_return std::optional<Step>{};
    std::vector<StepEffect> effects;
    effects.push_back(session::append_message(std::move(answers)));
    co_return Step{std::move(effects), false};
  }
  std::vector<std::string> ran;
};

// A store with session "s" in `mode`, the user's permission file in a configuration directory
// that ZELVO_PATH_ROOT points at, and the reply machine of the tool road.
struct ToolTurn {
  session::test_support::OpenedStore opened;
  std::shared_ptr<session::SessionStore> store;
  TempDir root;
  platform::ScopedEnv path_root{"ZELVO_PATH_ROOT", root.path().string()};
  std::shared_ptr<config::ToolPermissionStore> permissions;
  std::shared_ptr<ToolInspectionChain> chain;
  std::shared_ptr<RunEverythingRunnable> execution = std::make_shared<RunEverythingRunnable>();
  boost::asio::io_context io;
  std::optional<zelvo_common::UnboundedReceiver<AgentEvent>> events;
  std::optional<AgentEventSender> sender;

  explicit ToolTurn(std::string_view mode = "approve", bool with_execution = true) : with_execution_(with_execution) {
    store = std::shared_ptr<session::SessionStore>(&opened.store, [](session::SessionStore*) {});
    opened.run("INSERT INTO sessions (id, working_dir, zelvo_mode) VALUES ('s', '/w', '" + std::string(mode) + "')");
    auto dir = config::resolve_app_dir(config::AppDirKind::Config);
    EXPECT_TRUE(dir) << (dir ? "" : dir.error());
    auto opened_permissions = config::open_tool_permission_store(*dir);
    EXPECT_TRUE(opened_permissions) << (opened_permissions ? "" : opened_permissions.error().message());
    permissions = *opened_permissions;
    chain = new_tool_inspection_chain(security::security_inspectors(), permissions);
    auto [tx, rx] = zelvo_common::make_unbounded_channel<AgentEvent>(io.get_executor());
    sender.emplace(std::move(tx));
    events.emplace(std::move(rx));
  }

  void add(pt::Message m) {
    auto added = run_async(session::add_message(*store, "s", std::move(m)));
    ASSERT_TRUE(added) << added.error().display();
  }

  std::vector<pt::Message> conversation() {
    auto loaded = run_async(session::get_session(*store, "s", true));
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().display());
    return loaded && loaded->conversation ? *loaded->conversation : std::vector<pt::Message>{};
  }

  // Runs one turn of the machine over the stored session.
  AgentResult<Session> run_turn() {
    std::vector<OperationEntry> entries;
    entries.push_back(OperationEntry::plain(std::make_shared<ToolApprovalOperation>(chain)));
    if (with_execution_) entries.push_back(OperationEntry::plain(execution));
    entries.push_back(OperationEntry::plain(std::make_shared<RemainingToolCallsOperation>(nullptr, false)));
    zelvo_common::CancellationToken cancel;
    ReplyMachine machine(std::move(entries), cancel);
    StateMachineSession machine_session(store, "s");
    StepContext ctx{*sender, cancel, nullptr};
    return run_async(machine_run_loop(machine_session, machine, ctx, nullptr));
  }

  // The messages sent to the front end so far.
  std::vector<pt::Message> sent_messages() {
    std::vector<pt::Message> out;
    while (auto e = events->try_receive())
      if (const auto* m = std::get_if<MessageEvent>(&*e)) out.push_back(m->message);
    return out;
  }

  // Every tool response of the conversation as "id: text".
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (const auto& m : conversation())
      for (const auto& item : m.content)
        if (const auto* r = std::get_if<pt::ToolResponse>(&item)) out.push_back(r->id + ": " + response_text(*r));
    return out;
  }

  // "zelvo.executable" of the stored request, "absent" when unmarked.
  std::string executable_mark(std::string_view id) {
    for (const auto& m : conversation())
      for (const auto& item : m.content)
        if (const auto* r = std::get_if<pt::ToolRequest>(&item); r && r->id == id) {
          const auto flag = tool_request_flag(*r, kExecutableMetaKey);
          return flag ? (*flag ? "true" : "false") : "absent";
        }
    return "missing";
  }

  // The confirmation requests stored so far.
  std::vector<pt::ToolConfirmationData> confirmations() {
    std::vector<pt::ToolConfirmationData> out;
    for (const auto& m : conversation())
      for (const auto& item : m.content)
        if (const auto* a = std::get_if<pt::ActionRequired>(&item))
          if (const auto* c = std::get_if<pt::ToolConfirmationData>(&a->data)) out.push_back(*c);
    return out;
  }

 private:
  bool with_execution_;
};

}  // namespace zelvo::agents::test_support
