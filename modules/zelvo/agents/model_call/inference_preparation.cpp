/*
 * Reloads the session and then composes the model request from it and from what the operations
 * contributed. Session preparation comes first because it renews the extension lease, and request
 * preparation takes the lease from the slot to decide which tools are offered. The time texts are
 * cut to the minute or the hour, so repeated calls tend to produce identical text. The
 * turn-context block relies on this: it is compared with the latest one in the conversation and
 * added only when it differs.
 */
#include "zelvo/agents/model_call/inference_preparation.hpp"

#include <algorithm>
#include <ctime>

#include "platform/clock.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/try.hpp"
#include "zelvo/agents/machine/kickoff_tail.hpp"
#include "zelvo/agents/state_machine/tool_confirmation.hpp"
#include "zelvo/agents/system_prompt.hpp"
#include "zelvo/agents/tool_names.hpp"
#include "zelvo/agents/turn_context.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/hints/load_hints.hpp"
#include "zelvo/session/messages.hpp"

namespace zelvo::agents {

namespace pt = zelvo_provider_types;

namespace {

constexpr std::string_view kFinalOutputTool = "recipe__final_output";

// Each input character is looked at once, so the "&" of an entity just written is not escaped
// again: "a<b&c" becomes "a&lt;b&amp;c". Quotes pass unchanged, which suits element content but
// not attribute values.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// "+hh:mm" from strftime's "+hhmm".
std::string colon_offset(const std::tm& tm) {
  char zone[16];
  if (std::strftime(zone, sizeof zone, "%z", &tm) == 0) return "+00:00";
  std::string z(zone);
  // "+0530" has five characters and becomes "+05:30"; a text of another length is left as it is.
  if (z.size() == 5) z.insert(3, ":");
  return z;
}

// The seconds are a literal 00, so they are dropped, not rounded: 12:34:56 gives 12:34:00, and
// times within one minute give the same text. Gives nullopt when the time cannot be converted to a
// calendar date.
std::optional<std::string> local_minute(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:00", &tm) == 0) return std::nullopt;
  return std::string(text) + " " + colon_offset(tm);
}

}  // namespace

boost::asio::awaitable<AgentResult<SessionPtr>> InferencePreparation::prepare_shared_session(
    const SessionPtr& snapshot) {
  ZELVO_CO_TRY(auto prepared, co_await prepare_session(*snapshot));
  co_return replaced_snapshot(snapshot, std::move(prepared));
}

boost::asio::awaitable<AgentResult<std::optional<Session>>> DefaultInferencePreparation::prepare_session(
    const Session&) {
  co_return std::optional<Session>{};
}

boost::asio::awaitable<AgentResult<ModelRequest>> DefaultInferencePreparation::prepare_request(
    const Session&, const Conversation&, const ModelCallContext& context) {
  ModelRequest request;
  for (const auto& section : context.system_prompt_sections) {
    // The separator depends on the prompt already having text, so "A" and "B" give "A", a blank
    // line and "B", with nothing before the first.
    if (!request.system_prompt.empty()) request.system_prompt += "\n\n";
    request.system_prompt += section.text;
  }
  request.tools = context.tools;
  co_return request;
}

bool offered_in_code_mode(const ToolDefinition& tool) {
  const auto mark = tool_extension_mark(tool);
  // The name counts only without an extension mark; an extension's tool of the same name has to
  // qualify through one of the tests below.
  if (tool.name == kFinalOutputTool && !mark) return true;
  if (mark && platform_tools_offered_directly(*mark)) return true;
  return tool_app_resource_uri(tool).has_value();
}

std::vector<ToolDefinition> model_call_tools(std::vector<ToolDefinition> tools, bool code_mode) {
  // Visibility to the model is required in both modes; code mode only adds a further condition.
  std::erase_if(tools, [code_mode](const ToolDefinition& tool) {
    return (code_mode && !offered_in_code_mode(tool)) || !tool_visible_to_model(tool);
  });
  // The order no longer depends on which operation contributed a tool first, except for equal
  // names, which keep their incoming order.
  std::ranges::stable_sort(tools, {}, &ToolDefinition::name);
  return tools;
}

std::string system_prompt_hour(std::chrono::system_clock::time_point now) {
  const auto t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  // Minutes are a literal 00, so 14:59 UTC gives 14:00 and the text changes once an hour. The
  // fixed offset is right because the fields come from gmtime_r.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:00 +00:00", &tm);
  return text;
}

std::string turn_context_element(std::string_view tag, std::string_view content) {
  return "<" + std::string(tag) + ">" + escaped(content) + "</" + std::string(tag) + ">";
}

std::optional<Message> build_turn_context_message(const std::filesystem::path& working_dir, std::int64_t unix_seconds,
                                                  const std::vector<std::string>& context_texts,
                                                  std::uint64_t context_limit, bool small_context) {
  // `small_context` only switches the limit test on: with it set, 31999 gives no message and 32000
  // does; without it the limit is ignored.
  if (turn_context_disabled() || (small_context && context_limit < kTurnContextMinContextLimit)) return std::nullopt;
  auto minute = local_minute(unix_seconds);
  // A timestamp that cannot be converted falls back to the present time; if that fails too, the
  // time element is left empty.
  if (!minute) minute = local_minute(platform::unix_seconds_now());
  const std::string tag(kTurnContextTag);
  std::string text = "<" + tag + ">\n" + turn_context_element("current-time", minute.value_or("")) + "\n" +
                     turn_context_element("working-directory", working_dir.string());
  for (const auto& note : context_texts) {
    // Trimming serves only this test; a note that passes is added with its own whitespace.
    if (zelvo_common::trim_whitespace(note).empty()) continue;
    text += "\n\n" + note;
  }
  text += "\n</" + tag + ">";
  auto message = pt::with_text(pt::new_user_message(), text);
  message.metadata.user_visible = false;
  message.metadata.agent_visible = true;
  // prepare_request finds the previous block by this flag; without it each call would take its
  // block for the first one and add it again.
  message.metadata.turn_context = true;
  return message;
}

boost::asio::awaitable<AgentResult<SessionPtr>> AgentInferencePreparation::reload(std::string session_id,
                                                                                   bool with_conversation) {
  SessionPtr loaded;
  // The reloaded session carries a conversation only if the caller's snapshot had one. This branch
  // shares the store's object, while the other wraps a freshly loaded record.
  if (with_conversation) {
    ZELVO_CO_TRY(auto snapshot, co_await session::get_session_snapshot(*options_.lease.store, std::move(session_id)));
    loaded = std::move(snapshot.session);
  } else {
    ZELVO_CO_TRY(auto record, co_await session::get_session(*options_.lease.store, std::move(session_id), false));
    loaded = std::make_shared<const Session>(std::move(record));
  }
  // A failed renewal fails the whole reload, although the session itself was read.
  ZELVO_CO_CHECK(co_await renew_session_lease(options_.lease, *loaded));
  co_return loaded;
}

boost::asio::awaitable<AgentResult<std::optional<Session>>> AgentInferencePreparation::prepare_session(
    const Session& session) {
  ZELVO_CO_TRY(auto loaded, co_await reload(session.id, session.conversation.has_value()));
  co_return std::optional<Session>(*loaded);
}

boost::asio::awaitable<AgentResult<SessionPtr>> AgentInferencePreparation::prepare_shared_session(
    const SessionPtr& snapshot) {
  co_return co_await reload(snapshot->id, snapshot->conversation.has_value());
}

boost::asio::awaitable<AgentResult<ModelRequest>> AgentInferencePreparation::prepare_request(
    const Session& session, const Conversation& conversation, const ModelCallContext& context) {
  // Either the slot or its lease may be null, and both cases count as code mode being off.
  const auto lease = options_.lease.slot ? options_.lease.slot->extension_lease() : nullptr;
  const bool code_mode = lease && lease->has_extension("code_execution");

  // The inspector gets the unfiltered list, so in code mode it also learns of tools that the
  // request below leaves out.
  if (session.zelvo_mode == config::ZelvoMode::SmartApprove && options_.inspectors) {
    if (auto* permission = options_.inspectors->permission_inspector())
      permission->set_tools(context.tools);
  }

  ModelRequest request;
  request.tools = model_call_tools(context.tools, code_mode);

  // The hint files are read afresh for every request, so an edit counts on the next one.
  auto read_hints = [dir = session.working_dir] {
    const auto names = hints::context_file_names(config::Config::global());
    return hints::load_hints(dir, names, hints::build_hint_ignore_rules(dir));
  };
  // The closure owns a copy of the directory, so the work does not depend on the session
  // reference.
  std::string hint_text = co_await zelvo_common::run_blocking(std::move(read_hints));

  SystemPromptBuilder builder;
  for (const auto& section : context.system_prompt_sections) builder.extra_sections.insert(section.key, section.text);
  if (!hint_text.empty()) builder.hints = std::move(hint_text);
  builder.override_template = session.system_prompt_override;
  builder.current_date_time = system_prompt_hour();
  builder.mode = session.zelvo_mode;
  auto prompt = build_system_prompt(std::move(builder));
  if (!prompt) co_return std::unexpected(AgentError{std::move(prompt.error().message)});
  request.system_prompt = std::move(*prompt);

  const auto tail = kickoff_tail(conversation);
  // Taking the time from the tail's first message keeps the minute fixed while the tail starts
  // with that message; the clock would produce a new block whenever a minute passed between calls.
  const auto when = tail && !tail->empty() ? tail->front().created : platform::unix_seconds_now();
  std::optional<std::string> previous;
  if (tail) {
    // Searches from the newest message back and stops at the first block, so only the latest
    // counts: after blocks A and B, a return to A is sent again.
    for (auto it = tail->rbegin(); it != tail->rend(); ++it) {
      if (!it->metadata.turn_context) continue;
      previous = pt::concat_text(*it);
      break;
    }
  }
  auto current = build_turn_context_message(session.working_dir, when, context.turn_notes,
                                            options_.model_context_limit, true);
  // An empty `previous` differs from any text, so a first block is added. The comparison covers
  // the whole text, so a new directory or note also brings a new block.
  if (current && previous != pt::concat_text(*current)) request.extra_messages.push_back(std::move(*current));
  co_return request;
}

}  // namespace zelvo::agents
