#pragma once

// The events of a turn run with the output format "stream-json": one compact JSON object per
// line on standard output, its first key "type".

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zelvo-provider-types/message.hpp"

namespace zelvo_common {
class JsonWriter;
}

namespace zelvo_cli::output {

// A turn's token counts and cost, as the json document and the completion event give them.
struct TurnUsageTotals {
  std::optional<std::int32_t> total_tokens;
  std::optional<std::int32_t> input_tokens;
  std::optional<std::int32_t> output_tokens;
  std::optional<std::int32_t> cache_read_input_tokens;
  std::optional<std::int32_t> cache_write_input_tokens;
  std::optional<double> cost_usd;
};

// The totals as members of the open object: "total_tokens" always (null when unknown), then each
// other count and "cost_usd" only when known.
void write_usage_totals(zelvo_common::JsonWriter& w, const TurnUsageTotals& totals);

struct LogNotification {
  std::string message;
};

struct ProgressNotification {
  double progress = 0;
  std::optional<double> total;
  std::optional<std::string> message;
};

struct StreamMessageEvent {
  zelvo_provider_types::Message message;
};

struct StreamNotificationEvent {
  std::string extension_id;
  std::variant<LogNotification, ProgressNotification> data;
};

struct StreamErrorEvent {
  std::string error;
};

struct StreamCompleteEvent {
  TurnUsageTotals totals;
};

using StreamJsonEvent = std::variant<StreamMessageEvent, StreamNotificationEvent, StreamErrorEvent, StreamCompleteEvent>;

// The event's line with its "\n"; none when it cannot be written as JSON.
std::optional<std::string> stream_event_line(const StreamJsonEvent& event);

// Prints the event's line on standard output in one write; an event that cannot be written is
// left out, and a failed write (a closed pipe too) ends the program.
void emit_stream_event(const StreamJsonEvent& event);

}  // namespace zelvo_cli::output
