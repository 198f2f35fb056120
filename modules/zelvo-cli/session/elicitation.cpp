/*
 * Puts a request for user input, made of a message and a JSON schema, to the user on the terminal
 * and sends the reply back to the agent. answer_elicitation drives it: collect_elicitation runs
 * the blocking form off the coroutine, then the reply is added to the session's messages and sent.
 * The form is a choice list, a line per field or a yes/no question, depending on the schema and
 * the terminal. Accept, decline and cancel are all results that get sent, while a CliError means
 * no reply exists. Prompts share the turn's cancellation token, which is checked again after waits
 * because it may fire during them.
 */
#include "zelvo-cli/session/elicitation.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/terminal_prompt.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-cli/session/output/thinking.hpp"
#include "zelvo-common/blocking_work.hpp"
#include "zelvo-common/log.hpp"
#include "zelvo-common/session_context.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/agents/services/turn_start.hpp"

namespace zelvo_cli {

namespace pt = zelvo_provider_types;
namespace agents = zelvo::agents;

namespace {

using Json = nlohmann::ordered_json;
using FormResult = std::expected<ElicitationResult, CliError>;

// Content starts as an empty object, so returning through here on cancel or decline drops whatever
// fields were already collected.
ElicitationResult answered(pt::ElicitationAction action) { return ElicitationResult{Json::object(), action}; }

// Stays on one line because of the -1 indent. The replace handler substitutes invalid UTF-8, where
// the default handler would throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The pointer goes into the given object and holds only while that object lives unchanged. A value
// that is not an object gives null, so schema parts can be probed without checking their shape
// first.
const Json* member(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A member of another type reads the same as a missing one.
std::optional<std::string> text_member(const Json& object, const std::string& key) {
  const auto* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Without a "required" array the list is empty and every property counts as optional.
std::vector<std::string> required_names(const Json& schema) {
  std::vector<std::string> names;
  if (const auto* required = member(schema, "required"); required && required->is_array())
    for (const auto& name : *required)
      if (name.is_string()) names.push_back(name.get<std::string>());
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// A question's title: the name, and the description in parentheses when there is one.
std::string titled(const std::string& name, const std::optional<std::string>& description) {
  return description ? name + " (" + *description + ")" : name;
}

// An interrupted prompt answers cancel; any other failure of a prompt is the dialogue's error.
FormResult prompt_failure(std::string error) {
  // The match is on the error text itself, so that text must arrive here unaltered.
  if (error == platform::kPromptInterrupted) return answered(pt::ElicitationAction::Cancel);
  return std::unexpected(CliError(std::move(error)));
}

// The label is only shown; the value is what goes into the answer.
struct ChoiceOption {
  std::optional<std::string> value;  // none for "Skip"
  std::string label;
};

// The options of a single-choice property: its "oneOf" consts with their titles, or else its
// "enum" texts; none when an element does not fit.
std::vector<ChoiceOption> choice_options(const Json& property) {
  std::vector<ChoiceOption> options;
  if (const auto* one_of = member(property, "oneOf"); one_of && one_of->is_array()) {
    for (const auto& element : *one_of) {
      auto value = text_member(element, "const");
      // One unfit element empties the whole list, which sends elicitation_form on to ask_fields
      // instead of offering a partial choice.
      if (!value) return {};
      auto label = text_member(element, "title");
      // The value is copied, not moved, because the label still reads it when there is no title.
      options.push_back({value, label ? std::move(*label) : *value});
    }
    // A "oneOf" array settles the matter even when it is empty; "enum" is then not looked at.
    return options;
  }
  if (const auto* choices = member(property, "enum"); choices && choices->is_array()) {
    for (const auto& element : *choices) {
      if (!element.is_string()) return {};
      options.push_back({element.get<std::string>(), element.get<std::string>()});
    }
  }
  return options;
}

FormResult ask_single_choice(const std::string& name, const Json& property, const std::vector<std::string>& required,
                             std::vector<ChoiceOption> options, const TurnPromptContext& turn) {
  const bool is_required = contains(required, name);
  // The preset choice: the option the default names; else "Skip" when the property may stay
  // unanswered; else none, and the first option is the one the prompt leads with.
  std::optional<std::size_t> initial;
  if (const auto fallback = text_member(property, "default")) {
    // The loop stops at the first match, so a repeated value presets its first occurrence. A
    // default that names no option leaves the preset unset.
    for (std::size_t i = 0; i < options.size() && !initial; ++i)
      if (options[i].value == *fallback) initial = i;
  }
  // With three options, no default and an optional property, "Skip" becomes index 3 and is the
  // preset.
  if (!initial && !is_required) {
    options.push_back({std::nullopt, "Skip"});
    initial = options.size() - 1;
  }
  std::vector<platform::PromptItem> items;
  // Each item's key is its position, not its value, so options with equal values or labels stay
  // distinct and the reply leads straight back to the option: "2" is the third.
  for (std::size_t i = 0; i < options.size(); ++i) items.push_back({std::to_string(i), options[i].label, ""});
  auto title = titled(name, text_member(property, "description"));
  auto chosen = initial ? turn.prompts->select_with_default(std::move(title), std::move(items), *initial)
                        : turn.prompts->select(std::move(title), std::move(items));
  if (!chosen) return prompt_failure(std::move(chosen.error()));
  std::size_t index = 0;
  std::from_chars(chosen->data(), chosen->data() + chosen->size(), index);
  ElicitationResult result = answered(pt::ElicitationAction::Accept);
  // "Skip" has no value, so it yields an accepted answer without this property.
  if (index < options.size() && options[index].value) result.content[name] = *options[index].value;
  return result;
}

// A default as the field's prompt shows it: a text as it is, anything else in its JSON form.
std::string default_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return compact(value);
}

// "+" allowed before a number only when no other sign follows it.
std::string_view without_plus(std::string_view text) {
  // std::from_chars takes no leading plus, hence the stripping: "+5" becomes "5". A lone "+" or
  // "+-5" stays whole and is then refused by the parsers.
  if (text.size() > 1 && text.front() == '+' && text[1] != '+' && text[1] != '-') return text.substr(1);
  return text;
}

// A 1-based position: an optional "+" and decimal digits within 64 bits.
std::optional<std::uint64_t> position_of(std::string_view text) {
  text = without_plus(text);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Parsing stops at the first character that is no digit, so the end check is what refuses "2x";
  // a number too large for 64 bits sets the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The finite check is needed because std::from_chars reads "inf" and "nan", which JSON cannot
// represent. The result is a double, even for "3".
std::optional<Json> number_of(std::string_view text) {
  text = without_plus(text);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return Json(value);
}

// Negative numbers are read, but "3.0" and "1e3" are refused because parsing stops before the end,
// as are values outside the signed 64-bit range.
std::optional<Json> integer_of(std::string_view text) {
  text = without_plus(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return Json(value);
}

// What a typed answer gives a field: an enum text by itself or by its position, else the text
// read as the field's type; an empty answer gives the default.
std::optional<Json> field_value(std::string_view typed, const std::string& type, const std::vector<std::string>& choices,
                                bool has_choices, const Json* fallback) {
  // The default is returned in its own JSON type and does not pass through the parsers below.
  if (typed.empty()) {
    if (fallback) return *fallback;
    return std::nullopt;
  }
  // The literal text wins over the position. With the choices "10" and "20", typing "20" matches
  // itself, while "2" matches neither and gives the second choice, "20".
  if (has_choices) {
    for (const auto& choice : choices)
      if (choice == typed) return Json(choice);
    // The lower bound keeps position 0 from wrapping around in the subtraction.
    if (const auto position = position_of(typed); position && *position >= 1 && *position <= choices.size())
      return Json(choices[*position - 1]);
  }
  if (type == "number") return number_of(typed);
  if (type == "integer") return integer_of(typed);
  return Json(std::string(typed));
}

// Asks for the properties one after another in the order the schema lists them, which the ordered
// JSON type preserves. Leaving early discards the earlier answers, since each such return builds a
// new result or an error.
FormResult ask_fields(const Json& properties, const std::vector<std::string>& required, const TurnPromptContext& turn) {
  const auto& paint = turn.console.out_paint;
  ElicitationResult result = answered(pt::ElicitationAction::Accept);
  for (auto field = properties.begin(); field != properties.end(); ++field) {
    const std::string& name = field.key();
    const Json& property = field.value();
    if (turn.cancel.is_cancelled()) return answered(pt::ElicitationAction::Cancel);
    const auto* type_value = member(property, "type");
    const std::string type = type_value && type_value->is_string() ? type_value->get<std::string>() : "string";
    const auto description = text_member(property, "description");
    const Json* fallback = member(property, "default");
    const Json* choices_value = member(property, "enum");
    const bool has_choices = choices_value && choices_value->is_array();

    if (type == "boolean") {
      // Only a JSON true presets yes; a missing default or the text "true" presets no.
      const bool initial = fallback && fallback->is_boolean() && fallback->get<bool>();
      auto answer = turn.prompts->confirm(titled(name, description), initial);
      if (!answer) return prompt_failure(std::move(answer.error()));
      // A confirmed field always gets a value, so the check for missing required fields further
      // down is not needed for it.
      result.content[name] = *answer;
      continue;
    }

    // Choices that are not texts are left out before positions are counted: for an enum of 1, "a"
    // and "b", the typed position 1 means "a".
    std::vector<std::string> choices;
    if (has_choices)
      for (const auto& choice : *choices_value)
        if (choice.is_string()) choices.push_back(choice.get<std::string>());
    std::string ask;
    if (has_choices) {
      std::string joined;
      for (const auto& choice : choices) joined += (joined.empty() ? "" : ", ") + choice;
      ask += "  " + paint("Options", output::kDim) + ": " + joined + "\n";
    }
    ask += paint(name, output::kYellow);
    if (description) ask += " " + paint("(" + *description + ")", output::kDim);
    if (contains(required, name)) ask += paint("*", output::kRed);
    if (fallback) ask += " " + paint("[" + default_text(*fallback) + "]", output::kDim);
    ask += ": ";
    output::write_stdout(ask);

    if (turn.cancel.is_cancelled()) return answered(pt::ElicitationAction::Cancel);
    if (!turn.read_line) return answered(pt::ElicitationAction::Cancel);
    auto line = turn.read_line(turn.cancel);
    if (!line) return std::unexpected(CliError(std::move(line.error())));
    // Only a completed line counts as an answer; text from a read that ended otherwise is dropped
    // and the form cancels.
    if (line->end != LineEnd::Line) return answered(pt::ElicitationAction::Cancel);
    // Checked before the text becomes a JSON string, because serializing invalid UTF-8 throws
    // under the library's default handler.
    if (!zelvo_common::is_valid_utf8(line->text)) return std::unexpected(CliError("stream did not contain valid UTF-8"));
    if (turn.cancel.is_cancelled()) return answered(pt::ElicitationAction::Cancel);

    // Trimming comes first, so a line of only spaces counts as empty and takes the default.
    auto value = field_value(zelvo_common::trim_whitespace(line->text), type, choices, has_choices, fallback);
    // No entry is made for an empty answer without a default, a null default, or text that does
    // not parse, such as "abc" for an integer.
    if (value && !value->is_null()) result.content[name] = std::move(*value);
    // The field is not asked again: a required integer answered with "abc" declines the whole
    // form, and the remaining fields are never shown.
    if (contains(required, name) && !result.content.contains(name)) {
      output::write_stdout(paint("Required field '" + name + "' is missing", output::kRed) + "\n");
      return answered(pt::ElicitationAction::Decline);
    }
  }
  output::write_stdout("\n");
  return result;
}

// The hook is optional. Callers cancel the token before they wait here.
boost::asio::awaitable<void> drain(TurnPromptContext& turn) {
  if (turn.drain_after_cancel) co_await turn.drain_after_cancel();
}

// The answer, token and configuration are owned by this coroutine's frame or moved onward, but the
// session is a reference and must outlive the call.
boost::asio::awaitable<agents::AgentResult<agents::ReplyStreamPtr>> send_answer(CliSession& session, pt::Message answer,
                                                                                zelvo_common::CancellationToken cancel) {
  agents::SessionConfig config{session.session_id, session.schedule_id, session.max_turns};
  auto started = co_await agents::start_turn(session.agent, std::move(answer), std::move(config), std::move(cancel));
  co_return started;
}

}  // namespace

// Blocks its thread while the user answers, so it is run through collect_elicitation. The message
// is printed first, whichever kind of question follows.
FormResult elicitation_form(std::string_view message, const Json& requested_schema, const TurnPromptContext& turn) {
  const bool shown = !message.empty();
  if (shown) {
    output::write_stdout("\n" + turn.console.out_paint(message, output::kCyan) + "\n");
  }
  const auto required = required_names(requested_schema);
  const Json* properties = member(requested_schema, "properties");
  const bool has_properties = properties && properties->is_object() && !properties->empty();

  // The choice list needs exactly one property and a terminal on both stdin and stderr; otherwise
  // the same property is asked for as a typed line.
  if (has_properties && properties->size() == 1 && turn.stdin_is_terminal && turn.stderr_is_terminal) {
    const auto only = properties->begin();
    auto options = choice_options(only.value());
    if (!options.empty()) return ask_single_choice(only.key(), only.value(), required, std::move(options), turn);
  }
  if (has_properties) return ask_fields(*properties, required, turn);

  // With no properties to fill in, the request is a plain approval, preset to yes, and accepting
  // it carries empty content.
  auto approved = turn.prompts->confirm(shown ? "Approve?" : "Approve this action?", true);
  if (!approved) return prompt_failure(std::move(approved.error()));
  return answered(*approved ? pt::ElicitationAction::Accept : pt::ElicitationAction::Decline);
}

boost::asio::awaitable<FormResult> collect_elicitation(std::string message, Json requested_schema,
                                                       TurnPromptContext& turn) {
  // Tested before the terminal check, so a turn already cancelled answers cancel instead of
  // failing for want of a terminal.
  if (turn.cancel.is_cancelled()) co_return answered(pt::ElicitationAction::Cancel);
  if (!turn.stdin_is_terminal) co_return std::unexpected(CliError("elicitation requires an interactive terminal"));
  // The message and schema move into the closure, but the turn is captured by reference and must
  // stay alive until the form has finished.
  auto form = [&turn, message = std::move(message), schema = std::move(requested_schema)]() {
    return elicitation_form(message, schema, turn);
  };
  auto result = co_await zelvo_common::run_blocking(std::move(form));
  // A cancellation that arrived while the form ran overrides even a complete answer; an error
  // passes through as it is.
  if (result && turn.cancel.is_cancelled()) co_return answered(pt::ElicitationAction::Cancel);
  co_return result;
}

// Errors go to the caller when there is no interactive user or the send fails. A form that fails
// is reported here and ends the turn instead, with no answer recorded or sent.
boost::asio::awaitable<PromptStepResult> answer_elicitation(CliSession& session, const pt::ElicitationData& request,
                                                            TurnPromptContext& turn) {
  if (!turn.interactive) {
    zelvo_common::log_target("zelvo_cli::session")->warn("Elicitation requested in non-interactive mode, cancelling");
    // The token is cancelled before draining, and the error is returned only after the drain is
    // done.
    turn.cancel.cancel();
    co_await drain(turn);
    co_return std::unexpected(
        CliError("Elicitation requested but no interactive terminal is available to collect user input"));
  }
  output::hide_thinking();
  if (turn.clear_progress) turn.clear_progress();
  auto collected = co_await collect_elicitation(request.message, request.requested_schema, turn);
  if (!collected) {
    output::render_cli_error(turn.console, "Failed to collect input: " + collected.error().message);
    turn.cancel.cancel();
    co_await drain(turn);
    co_return PromptStep::EndTurn;
  }
  const auto action = collected->action;
  if (turn.print_notice) {
    if (action == pt::ElicitationAction::Decline)
      turn.print_notice("Information request declined.", output::Color::Yellow, true);
    else if (action == pt::ElicitationAction::Cancel)
      turn.print_notice("Information request cancelled.", output::Color::Yellow, true);
  }

  // Decline and cancel are sent as well as accept, each carrying the request's id to tie the
  // answer to its request.
  auto answer = pt::message_with_content(
      pt::new_user_message(), pt::ActionRequired{pt::ElicitationResponseData{request.id, std::move(collected->content), action}});
  // Must come before the send, which moves the answer away. The message therefore stays in the
  // session even when sending fails.
  pt::accumulate_message(session.messages, answer);
  // The answer reaches the waiting tool server through the agent services; the stream of this
  // call carries nothing and is dropped unread, while the turn's own stream goes on.
  auto sent = co_await zelvo_common::session_context_scope(session.session_id,
                                                           send_answer(session, std::move(answer), turn.cancel));
  if (!sent) co_return std::unexpected(CliError(sent.error().message));
  sent->reset();

  // A declined request lets the turn go on just like an accepted one. Cancel ends it, but only
  // after the answer is sent, because the send uses the same token that is cancelled next.
  if (action != pt::ElicitationAction::Cancel) co_return PromptStep::Continue;
  turn.cancel.cancel();
  co_await drain(turn);
  co_return PromptStep::EndTurn;
}

}  // namespace zelvo_cli
