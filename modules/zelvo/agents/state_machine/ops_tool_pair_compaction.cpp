/*
 * Shrinks a long conversation by replacing its oldest tool calls and their results with summaries
 * written by the model. The step selects a batch of old call ids, finds the two messages of each,
 * has them summarised, and queues effects that hide both from the model and insert the summary.
 * Effects collect in pending_ under a mutex as each pair finishes, so either the end of the step
 * or on_interrupt can hand over the pairs completed so far. A pair that cannot be replaced whole
 * is skipped and left as it was.
 */
#include "zelvo/agents/state_machine/ops_tool_pair_compaction.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo-context-management/summarize.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/model_call/chat_span.hpp"
#include "zelvo/agents/model_call/session_completion.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;
using pt::ToolRequest;
using pt::ToolResponse;

const std::string_view kToolPairSummaryPrompt =
    "Your task is to summarize a tool call & response pair to save tokens.\n"
    "\n"
    "Reply with a single message that describes what happened. Typically a tool call\n"
    "asks for something using a bunch of parameters and then the result is also some\n"
    "structured output. So the tool might ask to look up something on github and the\n"
    "reply might be a json document. So you could reply with something like:\n"
    "\n"
    "\"A call to github was made to get the project status\"\n"
    "\n"
    "if that is what it was.\n";

namespace {

// The function-local static creates the logger on first use, once even with several threads.
const std::shared_ptr<spdlog::logger>& pair_log() {
  static const auto logger = zelvo_common::log_target("zelvo::agents::state_machine::ops_tool_pair_compaction");
  return logger;
}

std::size_t count_tool_requests(std::span<const Message> messages) {
  std::size_t count = 0;
  for (const auto& m : messages)
    for (const auto& item : m.content)
      if (std::holds_alternative<ToolRequest>(item)) ++count;
  return count;
}

// Whether `message` holds a tool request or a tool response with `id`.
bool holds_call(const Message& message, std::string_view id) {
  for (const auto& item : message.content) {
    if (const auto* request = std::get_if<ToolRequest>(&item); request && request->id == id) return true;
    if (const auto* response = std::get_if<ToolResponse>(&item); response && response->id == id) return true;
  }
  return false;
}

// Sets rather than lists, so that comparing the two sides ignores the order of parallel calls and
// repeated ids.
struct CallIds {
  std::set<std::string> requests;
  std::set<std::string> responses;
};

void collect_call_ids(const Message& message, CallIds& ids) {
  for (const auto& item : message.content) {
    if (const auto* request = std::get_if<ToolRequest>(&item)) ids.requests.insert(request->id);
    if (const auto* response = std::get_if<ToolResponse>(&item)) ids.responses.insert(response->id);
  }
}

}  // namespace

// Returns the ids of the oldest batch of calls the model still sees, or nothing while there are
// too few. Calls already hidden by an earlier compaction are not counted, so they are not picked
// again.
std::vector<std::string> select_tool_pairs(std::span<const Message> conversation, std::uint64_t cutoff,
                                           std::uint64_t current_turn_calls) {
  std::vector<std::string> ids;
  for (const auto& m : conversation) {
    if (!m.metadata.agent_visible) continue;
    for (const auto& item : m.content)
      if (const auto* request = std::get_if<ToolRequest>(&item)) ids.push_back(request->id);
  }
  // The current turn's calls are set aside first: 30 visible calls with 4 in this turn leave 26
  // older ones. The subtraction is unsigned, so it is clamped to 0 when the turn's count is the
  // larger.
  const std::uint64_t older = ids.size() > current_turn_calls ? ids.size() - current_turn_calls : 0;
  // cutoff + batch may overflow for an absurd configured cutoff; such a cutoff is never exceeded.
  if (cutoff > std::numeric_limits<std::uint64_t>::max() - kToolPairBatch || older <= cutoff + kToolPairBatch)
    return {};
  // Only ever shortens the list, since more than a full batch of older calls was just established.
  // The ids are in conversation order, so the oldest stay.
  ids.resize(kToolPairBatch);
  return ids;
}

// Copies whole messages, so parallel calls held in the same messages come along and end up in the
// summary too. Both a request and a response with the id must turn up, otherwise the result is an
// error.
AgentResult<std::vector<Message>> find_tool_pair(std::span<const Message> conversation,
                                                 std::string_view tool_call_id) {
  std::vector<Message> pair;
  bool request = false;
  bool response = false;
  for (const auto& m : conversation) {
    if (!holds_call(m, tool_call_id)) continue;
    for (const auto& item : m.content) {
      if (const auto* r = std::get_if<ToolRequest>(&item); r && r->id == tool_call_id) request = true;
      if (const auto* r = std::get_if<ToolResponse>(&item); r && r->id == tool_call_id) response = true;
    }
    pair.push_back(m);
  }
  if (!request || !response)
    return std::unexpected(AgentError{"No agent-visible tool pair found for tool id: " + std::string(tool_call_id)});
  return pair;
}

// Renders the pair as one transcript, sends it as a single user message with no tools on offer,
// and turns the reply into a message the model sees but the user does not.
boost::asio::awaitable<AgentResult<Message>> summarize_tool_pair(std::shared_ptr<const pt::Provider> provider,
                                                                 std::string session_id, pt::ModelConfig model_config,
                                                                 std::span<const Message> conversation,
                                                                 std::string tool_call_id) {
  ZELVO_CO_TRY(auto pair, find_tool_pair(conversation, tool_call_id));
  std::string transcript;
  for (const auto& m : pair) {
    if (!transcript.empty()) transcript += '\n';
    transcript += zelvo_context_management::render_transcript_message(m);
  }
  std::vector<Message> request{pt::with_text(pt::new_user_message(), transcript)};
  const std::span<const pt::mcp::Tool> no_tools;
  auto reply = co_await complete_with_session_model(*provider, session_id, model_config, kToolPairSummaryPrompt,
                                                    request, no_tools);
  if (!reply) co_return std::unexpected(AgentError{reply.error().to_string()});
  Message summary = std::move(reply->message);
  // Takes the time of the pair's last message, so the summary is dated where the pair stood and
  // not at the moment of compaction.
  summary.created = pair.back().created;
  // Starts from fresh metadata so that nothing set on the model's reply carries over; the two
  // visibility flags are then set explicitly.
  summary.metadata = pt::MessageMetadata{};
  summary.metadata.user_visible = false;
  summary.metadata.agent_visible = true;
  co_return pt::message_with_generated_id(std::move(summary));
}

// Leaves the list empty, so no effect is handed over twice.
std::vector<StepEffect> ToolPairCompactionOperation::take_pending() {
  std::lock_guard lock(pending_mutex_);
  return std::exchange(pending_, {});
}

// Summaries finished before the cancellation are kept, so their model calls need not be repeated.
boost::asio::awaitable<std::vector<StepEffect>> ToolPairCompactionOperation::on_interrupt(const Session&,
                                                                                         const Conversation&,
                                                                                         const StepContext&) {
  co_return take_pending();
}

boost::asio::awaitable<AgentResult<std::optional<Step>>> ToolPairCompactionOperation::step(
    const Session& session, const Conversation& conversation, const StepContext& ctx) {
  if (!enabled_) co_return std::optional<Step>{};
  ZELVO_CO_TRY(auto tail, kickoff_tail(conversation));
  const auto selected = select_tool_pairs(conversation, cutoff_, count_tool_requests(tail));
  if (selected.empty()) co_return std::optional<Step>{};

  // Ids of messages already replaced in this step, needed because several selected calls can share
  // one pair of messages.
  std::set<std::string, std::less<>> summarised;
  for (const auto& id : selected) {
    std::vector<const Message*> pair;
    // Messages without an id are passed over, because the effects below address messages by id.
    for (const auto& m : conversation)
      if (m.id && holds_call(m, id)) pair.push_back(&m);
    // Exactly two messages are needed: a call still without an answer gives one, and an id spread
    // over more messages has no single pair to hide.
    if (pair.size() != 2) {
      pair_log()->warn("Expected a tool request/response pair for '{}', found {} messages", id, pair.size());
      continue;
    }
    // When one message asks for A and B and one message answers both, the summary made for A
    // already covers B, so B needs no second model call.
    if (summarised.contains(*pair[0]->id) || summarised.contains(*pair[1]->id)) continue;
    CallIds ids;
    collect_call_ids(*pair[0], ids);
    collect_call_ids(*pair[1], ids);
    // Hiding works on whole messages. If the first asks for A and B but the second answers only A,
    // the sets {A, B} and {A} differ, and hiding both would leave B's answer without its request.
    if (ids.requests != ids.responses) {
      pair_log()->warn("Tool pair for '{}' has siblings answered elsewhere; skipping", id);
      continue;
    }

    auto span = start_chat_span(*provider_, model_config_, session.id, "tool_pair_compaction", ctx.span);
    auto summary = co_await summarize_tool_pair(provider_, session.id, model_config_, conversation, id);
    if (!summary) {
      tracing::record(span, "error.type", "tool_pair_compaction_error");
      pair_log()->warn("Failed to summarize tool pair: {}", summary.error().message);
      // A failed summary costs only this pair: nothing was queued for it, so both messages stay
      // visible and the loop goes on.
      continue;
    }
    // Taken only after the model call, so the lock is not held across a suspension. It covers both
    // hidings and the insertion, so an interrupt cannot take one without the other.
    std::lock_guard lock(pending_mutex_);
    for (const Message* m : pair) {
      summarised.insert(*m->id);
      // Only the model's view is switched off; the user's flag is passed on unchanged, so the
      // original call stays in the user's history.
      pending_.push_back(session::set_message_visibility(*m->id, m->metadata.user_visible, false));
    }
    // In its place after the pair rather than at the end, where it would read as the latest reply.
    pending_.push_back(session::insert_message(std::move(*summary)));
  }
  auto effects = take_pending();
  // Every selected pair may have been skipped, in which case the step reports that it had nothing
  // to do.
  if (effects.empty()) co_return std::optional<Step>{};
  co_return Step{std::move(effects), false};
}

}  // namespace zelvo::agents
