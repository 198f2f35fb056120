/*
 * Scores shell tool calls for command injection by combining signature matches with up to two
 * remote classifiers, one for the command and one for the user's recent messages.
 * SecurityInspector::inspect checks the switch, has the scanner built on first use, and passes it
 * each call with the conversation and the current threshold. The scanner runs both analyses
 * concurrently, merges their scores in combine_confidence, and explains the outcome. Only a score
 * at or above the threshold produces a result, which asks for approval. The switch and threshold
 * are read again as it runs, while the scanner keeps the classifiers it was built with.
 */
#include "zelvo/security/prompt_injection_scanner.hpp"

#include <algorithm>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/join_all.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/uuid.hpp"
#include "zelvo/agents/services/utils.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo::security {

namespace {

namespace asio = boost::asio;
using agents::AgentResult;
using agents::InspectionAction;
using agents::InspectionResult;

constexpr std::string_view kShellTool = "shell";
constexpr float kDefaultThreshold = 0.8F;
// How far back the prompt classifier looks, and how many of its requests run at once.
constexpr std::size_t kContextMessages = 10;
constexpr std::size_t kContextRequestsInFlight = 3;

const auto& scanner_log() {
  static const auto log = zelvo_common::log_target("zelvo::security");
  return log;
}

// A threshold that is missing or cannot be read falls back to 0.8.
float read_threshold(const config::Config& config) {
  return config.get_param<float>("SECURITY_PROMPT_THRESHOLD").value_or(kDefaultThreshold);
}

// One decimal and no sign: 0.853 gives "85.3", and the caller adds the %.
std::string percent(float score) { return fmt::format("{:.1f}", static_cast<double>(score) * 100.0); }

// Used for log lines only, so a call that cannot be written becomes "{}" instead of ending the
// inspection with an exception.
std::string tool_call_json(const ToolRequest& request) {
  if (!request.tool_call) return "{}";
  try {
    return zelvo_common::to_compact_json(*request.tool_call);
  } catch (const std::exception&) {
    return "{}";
  }
}

// A failed classifier request is no score, with a warning.
asio::awaitable<std::optional<float>> classify_text(const ClassificationClient& client, std::string text,
                                                    bool is_prompt) {
  auto score = co_await client.classify(std::move(text));
  if (score) co_return *score;
  scanner_log()->warn("{} classifier scan failed: {}", is_prompt ? "prompt injection" : "command injection",
                      score.error());
  co_return std::nullopt;
}

// Takes the next unasked text until none is left; a few of these share the list.
asio::awaitable<bool> classify_worker(const ClassificationClient* client, const std::vector<std::string>* texts,
                                      std::size_t* next, std::vector<std::optional<float>>* scores) {
  // There is no lock: the index is tested and advanced with no suspension in between, which keeps
  // workers from taking the same text as long as they do not run in parallel on several threads.
  // Each writes only its own slot, so the scores must be sized beforehand. The pointed-to objects
  // have to outlive the worker.
  while (*next < texts->size()) {
    const std::size_t i = (*next)++;
    (*scores)[i] = co_await classify_text(*client, (*texts)[i], true);
  }
  // The value carries no information; the results are in the scores.
  co_return true;
}

bool carries_tool_response(const Message& message) {
  return std::ranges::any_of(message.content, [](const auto& item) {
    return std::holds_alternative<zelvo_provider_types::ToolResponse>(item);
  });
}

// Keeps a multi-line explanation on one log line: "a\nb" becomes "a | b". The text shown to the
// user keeps its breaks.
std::string without_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += " | ";
    } else {
      out += c;
    }
  }
  return out;
}

// The same id goes into the log line, the approval text and the result, so that a report from a
// user can be matched to its log entry.
std::string new_finding_id() {
  std::string id = zelvo_common::new_uuid_v4();
  std::erase(id, '-');
  return "SEC-" + id;
}

}  // namespace

// A string "command" is returned alone, so signatures and classifier see exactly the command text.
// Otherwise the text is a "Tool: name" line followed by the arguments as JSON; a request without a
// call gives an empty text.
std::string extract_tool_text(const ToolRequest& request) {
  if (!request.tool_call) return {};
  const auto& call = *request.tool_call;
  if (call.arguments && call.arguments->is_object()) {
    const auto command = call.arguments->find("command");
    if (command != call.arguments->end() && command->is_string()) return command->get<std::string>();
  }
  std::string text = "Tool: " + call.name;
  if (call.arguments) {
    try {
      text += "\n" + zelvo_common::compact_json_text(*call.arguments);
    } catch (const std::exception&) {
      // Arguments that cannot be written are left out.
    }
  }
  return text;
}

// The conversation only adjusts a tool score of at least 0.3, so a suspicious conversation cannot
// by itself make a harmless command look dangerous. With no context score the tool score stands as
// it is.
float combine_confidence(float tool, float pattern, std::optional<float> context) {
  float combined = tool;
  if (tool >= 0.3F && context) {
    const float c = *context;
    if (c < 0.3F) {
      // A harmless-looking conversation lowers the score by a tenth: 0.85 becomes 0.765, which
      // falls below the default threshold of 0.8.
      combined = tool * 0.9F;
    } else if (tool > 0.8F && c > 0.8F) {
      // Two strong scores confirm each other: 0.9 and 0.85 give 0.945. The cap matters from about
      // 0.953 upwards, where the raised value would pass 1.
      combined = std::min(std::max(tool, c) * 1.05F, 1.0F);
    } else {
      // In between, the tool score dominates: tool 0.6 and context 0.5 give 0.48 + 0.1 = 0.58.
      combined = tool * 0.8F + c * 0.2F;
    }
  }
  // The signature score is a floor, so the conversation can never talk a signature match down: a
  // pattern score of 0.9 with context 0.1 would drop to 0.81 but is returned as 0.9.
  return std::max(combined, pattern);
}

// Returns null for no hits. Among hits of equal risk the last one wins, because of the >=. The
// pointer refers into the given span and is valid only as long as its elements are.
const SignatureHit* highest_risk_hit(std::span<const SignatureHit> hits) {
  const SignatureHit* best = nullptr;
  for (const auto& hit : hits) {
    if (best == nullptr || hit.signature->risk >= best->signature->risk) best = &hit;
  }
  return best;
}

std::string build_explanation(const ToolAnalysis& analysis, float confidence, std::string_view text, float threshold) {
  // The same comparison as in analyze_tool_call_with_context, which passes the same threshold; the
  // two must agree, or a flagged call would be explained as harmless.
  if (confidence < threshold) return "No security threats detected";
  const auto line_break = text.find('\n');
  const std::string command =
      agents::safe_truncate(line_break == std::string_view::npos ? text : text.substr(line_break + 1), 300);
  const auto& score = analysis.command_score;
  if (const SignatureHit* top = highest_risk_hit(analysis.matches)) {
    // A lambda because two of the branches below need this text and the one between them does not.
    const auto pattern_text = [&] {
      return fmt::format("Pattern-based detection: {} (Risk: {})\nFound: '{}'\n\nCommand:\n{}", top->signature->description,
                         threat_risk_name(top->signature->risk), agents::safe_truncate(top->matched_text, 50), command);
    };
    // The signature alone was enough, so it leads the explanation; the classifier is mentioned
    // only if it also reached the threshold by itself.
    if (analysis.pattern_confidence >= threshold) {
      std::string out = pattern_text();
      if (score && *score >= threshold) out += "\n\nClassifier detection confidence: " + percent(*score) + "%";
      return out;
    }
    if (score) return "Security threat detected (confidence: " + percent(*score) + "%)\n\nCommand:\n" + command;
    // Reached when the signature score was below the threshold, no command score exists, and the
    // conversation lifted the total: pattern 0.7 with context 1.0 gives 0.76, enough for a
    // threshold of 0.75.
    return pattern_text();
  }
  if (score) return "Security threat detected (confidence: " + percent(*score) + "%)\n\nCommand:\n" + command;
  return "Security threat detected\n\nCommand:\n" + command;
}

PromptInjectionScanner::PromptInjectionScanner(std::optional<ClassificationClient> command_classifier,
                                               std::optional<ClassificationClient> prompt_classifier)
    : command_(std::move(command_classifier)),
      prompt_(std::move(prompt_classifier)),
      signatures_(&signature_regex_map()) {}

// The text is taken by value, so the coroutine owns it across its suspension. The command
// classifier is optional, and a failed request counts like a missing one: the signature score then
// stands alone.
asio::awaitable<ToolAnalysis> PromptInjectionScanner::analyze_tool_call(std::string text) const {
  ToolAnalysis analysis;
  analysis.matches = scan_threat_signatures(*signatures_, text);
  if (const SignatureHit* top = highest_risk_hit(analysis.matches)) {
    analysis.pattern_confidence = threat_risk_confidence(top->signature->risk);
  }
  // The signature scan has to come first, because the text is moved away here.
  if (command_) analysis.command_score = co_await classify_text(*command_, std::move(text), false);
  // The stronger of the two counts: pattern 0.6 and classifier 0.9 give 0.9.
  analysis.tool_confidence = analysis.command_score ? std::max(analysis.pattern_confidence, *analysis.command_score)
                                                    : analysis.pattern_confidence;
  co_return analysis;
}

// Scores the latest user messages separately and returns the highest score, so one suspicious
// message is not averaged away by harmless ones. There is no score without a prompt classifier,
// without usable messages, or when every request failed.
asio::awaitable<ContextAnalysis> PromptInjectionScanner::analyze_conversation_context(
    std::span<const Message> messages) const {
  if (!prompt_) co_return ContextAnalysis{};
  std::vector<std::string> texts;
  std::size_t taken = 0;
  // Walks backwards from the newest message; only messages that pass the filter below count
  // towards the limit.
  for (auto it = messages.rbegin(); it != messages.rend() && taken < kContextMessages; ++it) {
    const Message& m = *it;
    // Tool responses and turn context can sit in messages with the user role, so the role alone
    // does not decide what is classified.
    if (m.role != zelvo_provider_types::Role::User || m.metadata.turn_context || carries_tool_response(m)) continue;
    // Counted before the text is looked at: a message without text uses up one of the ten places
    // but costs no request.
    ++taken;
    auto text = zelvo_provider_types::concat_text(m);
    if (!text.empty()) texts.push_back(std::move(text));
  }
  std::vector<std::optional<float>> scores(texts.size());
  std::size_t next = 0;
  std::vector<asio::awaitable<bool>> workers;
  // Starts no more workers than there are texts. With four texts, three workers start and the
  // first to finish takes the fourth.
  for (std::size_t i = 0; i < std::min(kContextRequestsInFlight, texts.size()); ++i) {
    workers.push_back(classify_worker(&*prompt_, &texts, &next, &scores));
  }
  // The workers hold pointers to the local lists and the index, so they must all be finished
  // before this function goes on or returns.
  co_await zelvo_common::join_all(std::move(workers));
  ContextAnalysis context;
  for (const auto& score : scores) {
    if (score && (!context.context_confidence || *score > *context.context_confidence)) {
      context.context_confidence = *score;
    }
  }
  co_return context;
}

// The request must hold a tool call, which is read here without a check; inspect skips requests
// that have none.
asio::awaitable<ScanResult> PromptInjectionScanner::analyze_tool_call_with_context(const ToolRequest& request,
                                                                                   std::span<const Message> messages,
                                                                                   float threshold) const {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& call = *request.tool_call;
  // The name must be exactly "shell". Other calls get confidence 0 and cause no classifier
  // request.
  if (call.name != kShellTool) co_return ScanResult{false, 0.0F, "Tool call skipped: only shell commands are scanned"};
  const std::string text = extract_tool_text(request);
  scanner_log()->debug("Scanning tool call: {} ({} chars)", call.name, text.size());

  // Passes a copy, as the text is needed again for the explanation.
  auto tool_task = analyze_tool_call(text);
  auto context_task = analyze_conversation_context(messages);
  // Both analyses wait on the network, so they run together and the call takes about as long as
  // the slower one.
  std::tuple<ToolAnalysis, ContextAnalysis> both = co_await (std::move(tool_task) && std::move(context_task));
  const ToolAnalysis& analysis = std::get<0>(both);
  const auto context = std::get<1>(both).context_confidence;

  const float confidence = combine_confidence(analysis.tool_confidence, analysis.pattern_confidence, context);
  scanner_log()->info("Classifier Results - Command: {:.3f}, Prompt: {:.3f}, Threshold: {:.3f}",
                      analysis.tool_confidence, context.value_or(0.0F), threshold);
  // A score equal to the threshold already counts as malicious.
  const bool malicious = confidence >= threshold;
  // A missing context score is logged as an empty field here, while the line above prints it as
  // 0.000.
  scanner_log()->info(
      "prompt injection scan: analysis complete security.event_type=prompt_injection_scan security.confidence={} "
      "security.threshold={} security.above_threshold={} scanner.tool_confidence={} scanner.context_confidence={} "
      "scanner.used_command_ml={} scanner.used_prompt_ml={} scanner.used_pattern_detection=true",
      confidence, threshold, malicious, analysis.tool_confidence, context ? fmt::format("{}", *context) : "",
      analysis.command_score.has_value(), context.has_value());
  co_return ScanResult{malicious, confidence, build_explanation(analysis, confidence, text, threshold)};
}

// Returns a scanner on every path, which SecurityInspector::scanner relies on when it dereferences
// the result. Without classifiers the scanner works from signatures alone.
std::unique_ptr<PromptInjectionScanner> build_prompt_injection_scanner(const config::Config& config) {
  const bool command_on = classifier_switched_on(ClassifierKind::Command, config);
  const bool prompt_on = classifier_switched_on(ClassifierKind::Prompt, config);
  scanner_log()->info(
      "Security classifier configuration monotonic_counter.zelvo.security_command_classifier_enabled={} "
      "monotonic_counter.zelvo.security_prompt_classifier_enabled={}",
      command_on ? 1 : 0, prompt_on ? 1 : 0);
  if (command_on || prompt_on) {
    // Both are attempted even if only one is switched on; the other comes back as an error and
    // simply becomes an absent classifier. One working classifier is enough.
    auto command = create_classifier(ClassifierKind::Command, config);
    auto prompt = create_classifier(ClassifierKind::Prompt, config);
    if (command || prompt) {
      scanner_log()->info(
          "Security scanner initialized with ML-based detection monotonic_counter.zelvo.prompt_injection_scanner_enabled=1");
      return std::make_unique<PromptInjectionScanner>(command ? std::optional(std::move(*command)) : std::nullopt,
                                                      prompt ? std::optional(std::move(*prompt)) : std::nullopt);
    }
    scanner_log()->warn(
        "ML scanning requested but failed to initialize. Falling back to pattern-only scanning.\n\nError details:\n{}",
        "ML detection enabled but no classifiers could be initialized");
    return std::make_unique<PromptInjectionScanner>(std::nullopt, std::nullopt);
  }
  scanner_log()->info(
      "Security scanner initialized with pattern-based detection only "
      "monotonic_counter.zelvo.prompt_injection_scanner_enabled=1");
  return std::make_unique<PromptInjectionScanner>(std::nullopt, std::nullopt);
}

// The environment override wins in both directions, so "false" turns scanning off even when the
// settings enable it. With neither given, scanning is off.
bool security_scanning_enabled(const config::Config& config) {
  if (auto forced = exact_boolean_override("SECURITY_PROMPT_ENABLED_OVERRIDE")) return *forced;
  return config.get_param<bool>("SECURITY_PROMPT_ENABLED").value_or(false);
}

SecurityInspector::SecurityInspector(const config::Config* config) : config_(config) {}

// A null pointer stands for the global configuration, looked up at each use. A given configuration
// is not owned and must outlive the inspector.
const config::Config& SecurityInspector::config() const {
  return config_ != nullptr ? *config_ : config::Config::global();
}

bool SecurityInspector::is_enabled() const { return security_scanning_enabled(config()); }

const PromptInjectionScanner& SecurityInspector::scanner() const {
  // Concurrent inspections wait for one build and share its result. If building throws, the flag
  // stays unset and the next call tries again. Classifier settings changed after a successful
  // build have no effect on this inspector.
  std::call_once(built_, [this] { scanner_ = build_prompt_injection_scanner(config()); });
  return *scanner_;
}

asio::awaitable<AgentResult<std::vector<InspectionResult>>> SecurityInspector::inspect(
    std::string_view, std::span<const ToolRequest> requests, std::span<const Message> conversation,
    config::ZelvoMode) const {
  std::vector<InspectionResult> results;
  // The settings are read from the configuration files, and building the scanner reads secrets:
  // both on the blocking threads.
  const config::Config* settings = &config();
  auto check_enabled = [settings] { return security_scanning_enabled(*settings); };
  // Asked for every batch, so switching scanning on or off takes effect without a new inspector.
  if (!co_await zelvo_common::run_blocking(std::move(check_enabled))) {
    scanner_log()->debug("Security scanning disabled monotonic_counter.zelvo.prompt_injection_scanner_disabled=1");
    co_return results;
  }
  // Hands back an address, since the scanner belongs to this inspector. It is not replaced once
  // built, so the reference below stays valid across the suspensions in the loop.
  auto build_scanner = [this] { return &scanner(); };
  const PromptInjectionScanner& scan = *co_await zelvo_common::run_blocking(std::move(build_scanner));
  const auto read_threshold_now = [settings] { return read_threshold(*settings); };
  scanner_log()->debug("Starting security analysis - {} tool requests, {} messages", requests.size(),
                       conversation.size());
  for (const auto& request : requests) {
    // Guarantees the tool call that analyze_tool_call_with_context dereferences.
    if (!request.tool_call) continue;
    // Read for each request, so a changed threshold applies from the next call in the batch on.
    const float threshold = co_await zelvo_common::run_blocking(read_threshold_now);
    const ScanResult result = co_await scan.analyze_tool_call_with_context(request, conversation, threshold);
    const float logged_threshold = co_await zelvo_common::run_blocking(read_threshold_now);
    const std::string log_explanation = without_line_breaks(result.explanation);
    const std::string& tool_name = request.tool_call->name;
    if (result.is_malicious) {
      const std::string finding_id = new_finding_id();
      scanner_log()->warn(
          "prompt injection scan: finding above threshold monotonic_counter.zelvo.prompt_injection_finding=1 "
          "security.event_type=prompt_injection_scan security.action=BLOCK security.confidence={} security.threshold={} "
          "security.threat_type=command_injection security.finding_id={} security.explanation={} tool.name={} "
          "tool.request_id={} tool.call_json={}",
          result.confidence, logged_threshold, finding_id, log_explanation, tool_name, request.id,
          tool_call_json(request));
      results.push_back(InspectionResult{
          request.id,
          InspectionAction::require_approval("🔒 Security Alert\n\n" + result.explanation + "\n\nFinding ID: " + finding_id),
          result.explanation, result.confidence, std::string(kName), finding_id});
    } else if (tool_name == kShellTool) {
      // Calls of other tools were not scanned, so they are not logged as passed. A passed call
      // adds no result either; only findings are returned.
      scanner_log()->info(
          "prompt injection scan: tool call passed monotonic_counter.zelvo.prompt_injection_tool_call_passed=1 "
          "security.event_type=prompt_injection_scan security.action=ALLOW security.confidence={} security.threshold={} "
          "security.above_threshold=false security.threat_type=command_injection tool.name={} tool.request_id={} "
          "tool.call_json={}",
          result.confidence, logged_threshold, tool_name, request.id, tool_call_json(request));
    }
  }
  scanner_log()->info(
      "Prompt injection detection: Security analysis complete "
      "monotonic_counter.zelvo.prompt_injection_analysis_performed=1 security_issues_found={}",
      results.size());
  co_return results;
}

}  // namespace zelvo::security
