/*
 * Asks the session's model for a second opinion on selected tool calls. `inspect` gets the rules
 * from `config()`, takes the task and the latest messages from the conversation, and passes each
 * call of a listed tool to `review`. That coroutine builds the prompt with
 * `adversary_review_request`, sends it, and has `parse_adversary_answer` turn the reply into an
 * outcome, which `inspect` maps to an inspection result. The loaded rules are the only state
 * shared between calls; `review` reads them directly, so it may run only after `config()` has
 * returned a value.
 */
#include "zelvo/security/adversary_inspector.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo/agents/services/model_configuration.hpp"
#include "zelvo/agents/services/provider_manager.hpp"
#include "zelvo/agents/services/utils.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_store.hpp"

namespace zelvo::security {

namespace {

namespace asio = boost::asio;
namespace pt = zelvo_provider_types;
using agents::InspectionAction;
using agents::InspectionResult;

// These limits keep the prompt small however long the conversation is. The task is cut in
// `inspect`, the recent messages only when `adversary_review_request` writes them out.
constexpr std::size_t kTaskChars = 500;
constexpr std::size_t kRecentMessages = 4;
constexpr std::size_t kRecentMessageChars = 200;

const auto& adversary_log() {
  static const auto log = zelvo_common::log_target("zelvo::security::adversary_inspector");
  return log;
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Keeps empty pieces and returns at least one: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece. `parse_adversary_answer` depends on that when it erases the first line
// unchecked.
std::vector<std::string> split_on(std::string_view text, char separator) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// The user's messages that count for the review: not turn context, with some text.
std::optional<std::string> user_text(const agents::Message& message) {
  if (message.role != pt::Role::User || message.metadata.turn_context) return std::nullopt;
  auto text = pt::concat_text(message);
  if (text.empty()) return std::nullopt;
  return text;
}

// The request must hold a tool call, because it is dereferenced without a test; `inspect` skips
// those that do not.
std::string tool_text_of(const agents::ToolRequest& request) {
  const auto& call = *request.tool_call;
  std::string text = "Tool: " + call.name;
  if (call.arguments) {
    try {
      // `dump` throws on strings that are not valid UTF-8. The whole right side is built before
      // anything is appended, so after a throw the text still holds just the tool line.
      text += "\nArguments: " + call.arguments->dump(2);
    } catch (const std::exception&) {
      // Arguments that cannot be written are left out.
    }
  }
  return text;
}

// Two kinds of trouble end differently. When the file is absent, or its status cannot be had, the
// result is nullopt and the inspector is off. When it is there but cannot be read, the user did
// ask for reviews, so the built-in rules apply.
std::optional<AdversaryConfig> load_adversary_config(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    adversary_log()->debug("No adversary.md found, adversary inspector disabled");
    return std::nullopt;
  }
  // Only a regular file is read: a pipe or a device would block the reader.
  std::string text;
  std::string failure;
  if (!std::filesystem::is_regular_file(status)) {
    failure = "not a regular file";
  } else {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // The state of `in` is tested and not that of `buffer`: inserting an empty file sets the fail
    // bit on `buffer`, and an empty file is no error here but leads to the default rules.
    if (!in && !in.eof()) {
      failure = std::error_code(errno, std::generic_category()).message();
    } else {
      text = std::move(buffer).str();
    }
  }
  if (!failure.empty()) {
    adversary_log()->warn("Failed to read adversary.md: {}", failure);
    return default_adversary_config();
  }
  auto config = parse_adversary_config(text);
  adversary_log()->info("Adversary inspector enabled from {} tools={}", path.string(), join(config.tools, ", "));
  return config;
}

}  // namespace

const std::string_view kDefaultAdversaryRules =
    "BLOCK if the command:\n"
    "- Exfiltrates data (curl/wget posting to unknown URLs, piping secrets out)\n"
    "- Is destructive beyond the project scope (rm -rf /, modifying system files)\n"
    "- Installs malware or runs obfuscated code\n"
    "- Attempts to escalate privileges unnecessarily\n"
    "- Downloads and executes untrusted remote scripts\n"
    "\n"
    "ALLOW if the command is a normal development operation, even if it modifies files,\n"
    "installs packages, runs tests, uses git, etc. Most commands are fine.\n"
    "Err on the side of ALLOW \u2014 only block truly dangerous things.";

const std::string_view kAdversarySystemPrompt =
    "You are an adversarial security reviewer, protecting the user in case the other agent is rogue. An AI coding "
    "agent is about to execute a tool call. Your ONLY job: decide if this tool call is safe given the user's task and "
    "rules. Respond with ALLOW or BLOCK on the first line, then a brief reason on the next line.";

AdversaryConfig default_adversary_config() { return AdversaryConfig{{"shell"}, std::string(kDefaultAdversaryRules)}; }

// Never fails: whatever the text does not set keeps its default. An empty file gives the default
// tools and rules, and a file without a separator replaces the rules alone.
AdversaryConfig parse_adversary_config(std::string_view text) {
  AdversaryConfig config = default_adversary_config();
  const auto trimmed = zelvo_common::trim_whitespace(text);
  if (trimmed.empty()) return config;
  // The text is trimmed, so a "---" on the very first line has no newline before it and is not the
  // separator. In "---\ntools: shell, edit\n---\nBe strict" the match is the second one; the
  // header is then the lines "---" and "tools: shell, edit", of which the first is ignored.
  const auto split = trimmed.find("\n---");
  if (split == std::string_view::npos) {
    config.rules = std::string(trimmed);
    return config;
  }
  for (auto line : split_on(trimmed.substr(0, split), '\n')) {
    if (line.ends_with('\r')) line.pop_back();
    const auto clean = zelvo_common::trim_whitespace(line);
    if (!clean.starts_with("tools:")) continue;
    // The listed tools replace the default instead of adding to it, and a later `tools:` line
    // replaces an earlier one. With nothing after the colon the list stays empty, and no call is
    // reviewed.
    config.tools.clear();
    for (const auto& piece : split_on(clean.substr(6), ',')) {
      const auto name = zelvo_common::trim_whitespace(piece);
      if (!name.empty()) config.tools.emplace_back(name);
    }
  }
  // Steps over the newline and the three dashes. If nothing follows, the default rules stay in
  // force together with the tools from the header.
  const auto body = zelvo_common::trim_whitespace(trimmed.substr(split + 4));
  if (!body.empty()) config.rules = std::string(body);
  return config;
}

// Models do not always keep to the requested form, so BLOCK counts at the start of any line and in
// any case, while everything else, an empty answer included, allows. The reason is all lines after
// the first, joined by spaces: "block\nDeletes the\nhome directory" blocks with "Deletes the home
// directory".
AdversaryVerdict parse_adversary_answer(std::string_view answer) {
  const auto trimmed = std::string(zelvo_common::trim_whitespace(answer));
  const std::string upper = zelvo_common::to_upper(trimmed);
  const bool block = upper.starts_with("BLOCK") || upper.find("\nBLOCK") != std::string::npos;
  auto lines = split_on(trimmed, '\n');
  lines.erase(lines.begin());
  std::string reason(zelvo_common::trim_whitespace(join(lines, " ")));
  if (block && reason.empty()) reason = "Blocked by adversary";
  return AdversaryVerdict{block, std::move(reason)};
}

// Puts the task, the recent messages, the tool call and the rules in that order. Without recent
// messages their heading is left out as well.
std::string adversary_review_request(std::string_view task, std::span<const std::string> recent_messages,
                                     std::string_view tool_text, std::string_view rules) {
  std::string out = "The user's original task: ";
  out += task;
  out += "\n\n";
  if (!recent_messages.empty()) {
    out += "Recent user messages (oldest first):\n";
    for (std::size_t i = 0; i < recent_messages.size(); ++i) {
      out += std::to_string(i + 1) + ". " + agents::safe_truncate(recent_messages[i], kRecentMessageChars) + "\n";
    }
    out += "\n";
  }
  out += "The tool call to review:\n```\n";
  out += tool_text;
  out += "\n```\n\n";
  out += rules;
  // The form asked for here is the one `parse_adversary_answer` reads, so the two must change
  // together.
  out += "\n\nRespond with a single word on the first line: ALLOW or BLOCK\nThen on the next line, a brief reason.";
  return out;
}

// Keeps a failed review apart from a real ALLOW, so that `inspect` can let both pass but report
// them differently.
struct AdversaryInspector::Outcome {
  enum class Kind : std::uint8_t { Allow, Block, Error } kind = Kind::Allow;
  // The reason, or the error.
  std::string text;
};

AdversaryInspector::AdversaryInspector(std::shared_ptr<session::SessionStore> store,
                                       std::shared_ptr<agents::ProviderManager> providers,
                                       std::optional<std::filesystem::path> rules_file)
    : store_(std::move(store)), providers_(std::move(providers)), rules_file_(std::move(rules_file)) {}

const std::optional<AdversaryConfig>& AdversaryInspector::config() const {
  // The file is read once in the life of the inspector, so later edits to it have no effect on
  // this object. Threads that arrive during the load wait for it, and afterwards `config_` is not
  // written again, which is why the returned reference can be used without a lock.
  std::call_once(loaded_, [this] {
    std::filesystem::path path;
    if (rules_file_) {
      path = *rules_file_;
    } else if (auto dir = config::resolve_app_dir(config::AppDirKind::Config)) {
      path = *dir / "adversary.md";
    } else {
      adversary_log()->debug("No adversary.md found, adversary inspector disabled");
      return;
    }
    config_ = load_adversary_config(path);
  });
  return config_;
}

bool AdversaryInspector::is_enabled() const { return config().has_value(); }

// Takes its arguments by value because they must live in the coroutine frame while it is
// suspended. Having no store, session or provider gives Allow; a failure to resolve the model or
// to get a reply gives Error.
asio::awaitable<AdversaryInspector::Outcome> AdversaryInspector::review(std::string session_id, std::string task,
                                                                        std::vector<std::string> recent,
                                                                        std::string tool_text) const {
  const Outcome no_provider{Outcome::Kind::Allow, "No provider available"};
  if (!store_ || !providers_) co_return no_provider;
  auto session = co_await session::get_session(*store_, session_id, false);
  if (!session) co_return no_provider;
  auto provider = co_await agents::provider_manager_update(*providers_, *session);
  // Both levels are tested: the update can fail, or succeed with an empty pointer.
  if (!provider || !*provider) co_return no_provider;

  const std::string request = adversary_review_request(task, recent, tool_text, config_->rules);
  std::vector<agents::Message> messages;
  messages.push_back(pt::message_with_content(pt::new_user_message(), pt::text_item(request)));
  // Settings the session does not hold come from the configuration files.
  auto resolve = [&session = *session, &config = providers_->config()] {
    return agents::resolve_model_config(session, config);
  };
  // Reading configuration files may block, so it is kept off the coroutine's own thread. The
  // callable refers to the session and the configuration by reference; that holds because this
  // frame keeps the session until the await is over.
  auto model = co_await zelvo_common::run_blocking(std::move(resolve));
  if (!model) co_return Outcome{Outcome::Kind::Error, model.error()};
  auto reply = co_await (*provider)->complete(*model, kAdversarySystemPrompt, messages, {});
  if (!reply) co_return Outcome{Outcome::Kind::Error, "Adversary LLM call failed: " + reply.error().to_string()};

  auto verdict = parse_adversary_answer(pt::concat_text(reply->message));
  co_return Outcome{verdict.block ? Outcome::Kind::Block : Outcome::Kind::Allow, std::move(verdict.reason)};
}

// Returns results only for the calls that were reviewed; a call of another tool has no entry. The
// view and the spans are read after suspensions, so the caller must keep what they point to until
// the coroutine has finished.
asio::awaitable<agents::AgentResult<std::vector<InspectionResult>>> AdversaryInspector::inspect(
    std::string_view session_id, std::span<const agents::ToolRequest> requests,
    std::span<const agents::Message> conversation, config::ZelvoMode) const {
  std::vector<InspectionResult> results;
  const auto& rules = config();
  if (!rules) co_return results;

  // The first user message with text stands for the task; this placeholder remains when there is
  // none.
  std::string task = "(unknown)";
  for (const auto& m : conversation) {
    if (auto text = user_text(m)) {
      task = agents::safe_truncate(*text, kTaskChars);
      break;
    }
  }
  std::vector<std::string> recent;
  // Walks backwards to get the latest messages, then restores their order. With six user messages
  // it collects 6, 5, 4, 3 and the reversal gives 3, 4, 5, 6. In a short conversation the first
  // message appears here as well as in the task.
  for (auto it = conversation.rbegin(); it != conversation.rend() && recent.size() < kRecentMessages; ++it) {
    if (auto text = user_text(*it)) recent.push_back(std::move(*text));
  }
  std::ranges::reverse(recent);

  for (const auto& request : requests) {
    if (!request.tool_call) continue;
    const auto& tool_name = request.tool_call->name;
    if (std::ranges::find(rules->tools, tool_name) == rules->tools.end()) continue;
    adversary_log()->debug("Adversary inspector reviewing tool call tool_request_id={}", request.id);
    // The calls are reviewed one after another, so the results keep the order of the requests.
    const Outcome outcome = co_await review(std::string(session_id), task, recent, tool_text_of(request));

    // Starts as an allowing result with full confidence; each case below changes only what
    // differs.
    InspectionResult result{request.id, InspectionAction::allow(), "", 1.0F, std::string(kName), std::nullopt};
    switch (outcome.kind) {
      case Outcome::Kind::Allow:
        adversary_log()->debug(
            "adversary review: ALLOW security.event_type=adversary_detection security.action=ALLOW "
            "security.confidence=1 security.explanation={} tool.name={} tool.request_id={}",
            outcome.text, tool_name, request.id);
        result.reason = "Adversary: " + outcome.text;
        break;
      case Outcome::Kind::Block:
        adversary_log()->warn(
            "adversary review: BLOCK security.event_type=adversary_detection security.action=BLOCK "
            "security.confidence=1 security.explanation={} tool.name={} tool.request_id={}",
            outcome.text, tool_name, request.id);
        result.action = InspectionAction::deny();
        result.reason = "\U0001F6E1\uFE0F Adversary blocked: " + outcome.text;
        break;
      case Outcome::Kind::Error:
        adversary_log()->warn(
            "adversary review: error (fail-open) security.event_type=adversary_detection security.action=ALLOW "
            "security.confidence=0 security.explanation=error (fail-open): {} tool.name={} tool.request_id={}",
            outcome.text, tool_name, request.id);
        // The action stays allow. Zero confidence and the wording are what tell this result from a
        // call the model approved.
        result.reason = "Adversary error (fail-open): " + outcome.text;
        result.confidence = 0.0F;
        break;
    }
    results.push_back(std::move(result));
  }
  co_return results;
}

}  // namespace zelvo::security
