/*
 * Turns one event of a turn into a line of JSON and prints it. emit_stream_event asks
 * stream_event_line for the text, which opens the object, lets EventWriter add the members for the
 * type the variant holds, and closes it. The line is complete before write_stdout is called, so an
 * event that fails to serialize prints nothing rather than half an object.
 */
#include "zelvo-cli/session/output/stream_json.hpp"

#include <exception>

#include "zelvo-cli/session/output/stdout_writer.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-provider-types/message_json.hpp"

namespace zelvo_cli::output {

namespace {

using zelvo_common::JsonWriter;

// Adds members to an object that stream_event_line has already opened and will close, so an
// overload must leave any nested object closed.
struct EventWriter {
  JsonWriter& w;

  void operator()(const StreamMessageEvent& e) const {
    w.member("type", "message");
    w.key("message");
    zelvo_provider_types::write_json(w, e.message);
  }

  void operator()(const StreamNotificationEvent& e) const {
    w.member("type", "notification");
    w.member("extension_id", e.extension_id);
    if (const auto* log = std::get_if<LogNotification>(&e.data)) {
      w.key("log");
      w.begin_object();
      w.member("message", log->message);
      w.end_object();
      return;
    }
    // The variant has two alternatives, so what is not a log is progress. Unlike the optional
    // counts in write_usage_totals, an unknown total or message is written as null, which keeps
    // the same three keys in every progress object.
    const auto& progress = std::get<ProgressNotification>(e.data);
    w.key("progress");
    w.begin_object();
    w.key("progress");
    w.floating(progress.progress);
    w.key("total");
    if (progress.total) {
      w.floating(*progress.total);
    } else {
      w.null();
    }
    w.key("message");
    if (progress.message) {
      w.string(*progress.message);
    } else {
      w.null();
    }
    w.end_object();
  }

  void operator()(const StreamErrorEvent& e) const {
    w.member("type", "error");
    w.member("error", e.error);
  }

  void operator()(const StreamCompleteEvent& e) const {
    w.member("type", "complete");
    write_usage_totals(w, e.totals);
  }
};

}  // namespace

void write_usage_totals(JsonWriter& w, const TurnUsageTotals& totals) {
  w.key("total_tokens");
  if (totals.total_tokens) {
    w.integer(*totals.total_tokens);
  } else {
    w.null();
  }
  // Leaves out the key along with the value: with only a total of 15 and an input of 10 known, the
  // members are total_tokens 15 and input_tokens 10.
  const auto count = [&w](std::string_view key, const std::optional<std::int32_t>& value) {
    if (!value) return;
    w.key(key);
    w.integer(*value);
  };
  count("input_tokens", totals.input_tokens);
  count("output_tokens", totals.output_tokens);
  count("cache_read_input_tokens", totals.cache_read_input_tokens);
  count("cache_write_input_tokens", totals.cache_write_input_tokens);
  if (totals.cost_usd) {
    w.key("cost_usd");
    w.floating(*totals.cost_usd);
  }
}

std::optional<std::string> stream_event_line(const StreamJsonEvent& event) {
  std::string line;
  try {
    zelvo_common::TextJsonWriter writer(line, false);
    writer.begin_object();
    std::visit(EventWriter{writer}, event);
    writer.end_object();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  line += '\n';
  return line;
}

void emit_stream_event(const StreamJsonEvent& event) {
  const auto line = stream_event_line(event);
  if (!line) return;
  write_stdout(*line, BrokenPipe::Fatal);
}

}  // namespace zelvo_cli::output
