#pragma once

// The one serialized form of a `Session`: read from JSON text (session import) or from a parsed
// JSON value (legacy session files), written as indented JSON (export), compact JSON (listing,
// HTML page) or YAML (export). Every key is written every time, in declaration order.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo/session/session.hpp"

namespace zelvo::session {

enum class SessionStyle : std::uint8_t {
  IndentedJson,  // one entry per line, two spaces per level
  CompactJson,   // no white space at all
  Yaml,          // one mapping, the same keys in the same order
};

// An object or an array of the 27 values in declaration order. In an object, keys are read in
// document order, unknown ones skipped, `description` read as `name`; id, working_dir, name,
// created_at, updated_at, extension_data and message_count are required, the name flag, kind,
// both usages, approval mode and prompt extras have defaults (null refused), and every other
// field reads null as no value. An array may stop early only where all later fields have a
// default.
zelvo_common::ReadResult<Session> read_session(const zelvo_common::JsonNode& node);
// An object {"id": "..."} (other keys skipped) or an array holding the one string.
zelvo_common::ReadResult<Container> read_container(const zelvo_common::JsonNode& node);
// An object: one entry per member, a name given twice keeping its last value.
zelvo_common::ReadResult<ExtensionData> read_extension_data(const zelvo_common::JsonNode& node);
// The compact JSON object of the entries, in key order: the stored form of extension_data.
std::string extension_data_json(const ExtensionData& data);

// One whole JSON text; errors end with " at line L column C".
std::expected<Session, std::string> parse_session_json(std::string_view text);
// A value parsed before, by the same rules; errors carry no position.
std::expected<Session, std::string> session_from_json_value(const nlohmann::ordered_json& value);

// The text in the chosen style. Fails only when the working directory is not valid UTF-8
// ("path contains invalid UTF-8 characters"), or when the YAML writer refuses a text; nothing is
// returned then.
std::expected<std::string, std::string> serialize_session(const Session& session, SessionStyle style);

// The session listing: "[", the compact records separated by ",", then "]". Fails as
// `serialize_session` does, for the first record that fails.
std::expected<std::string, std::string> serialize_session_list(std::span<const Session> sessions);

// The record as the writer is given it. Callers that write text go through `serialize_session`,
// which refuses a working directory that is not valid UTF-8 before anything is written.
void write_json(zelvo_common::JsonWriter& w, const Session& session);
void write_json(zelvo_common::JsonWriter& w, const Container& container);

}  // namespace zelvo::session
