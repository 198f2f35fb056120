#pragma once

// One event of an Anthropic reply stream as the stream parser first sees it: the event's type and
// every other member, untouched, for the parser to pick apart by type.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_reader.hpp"

namespace zelvo_provider_types {

struct StreamingEvent {
  std::string type;
  // The members other than "type", in the order in which they came; a name given twice keeps its
  // first place and its last value.
  nlohmann::ordered_json rest = nlohmann::ordered_json::object();

  bool operator==(const StreamingEvent&) const = default;
};

zelvo_common::ReadResult<StreamingEvent> read_streaming_event(const zelvo_common::JsonNode& node);
// Reads the data text of one server-sent event; only whitespace may surround the object.
std::expected<StreamingEvent, std::string> streaming_event_from_json(std::string_view text);

}  // namespace zelvo_provider_types
