/*
 * Reads the JSON of a stream event into a StreamingEvent by way of a record description, from a
 * parsed node or straight from text.
 */
#include "zelvo-provider-types/streaming_event.hpp"

#include "zelvo-common/record_table.hpp"

namespace zelvo_provider_types {

constexpr auto describe(zelvo_common::Described<StreamingEvent>) {
  using namespace zelvo_common::table;
  // An object without "type" is refused, whereas members not named here are collected in `rest`.
  return record<StreamingEvent>("struct StreamingEvent", required("type", &StreamingEvent::type))
      .keep_unknown(&StreamingEvent::rest);
}

zelvo_common::ReadResult<StreamingEvent> read_streaming_event(const zelvo_common::JsonNode& node) {
  return zelvo_common::read_described<StreamingEvent>(node);
}

std::expected<StreamingEvent, std::string> streaming_event_from_json(std::string_view text) {
  return zelvo_common::read_from_text(text, read_streaming_event);
}

}  // namespace zelvo_provider_types
