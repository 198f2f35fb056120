#pragma once

// A model's tool-call argument text read as JSON: the recurring ways models get it wrong
// (nothing at all, an object encoded again as a string, a code fence or a wrapper tag, raw line
// breaks inside strings) are repaired; text that looks cut off is refused, never completed, and
// the error a failed call carries says which of the two it was. Pure functions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-common/json_tree.hpp"

namespace zelvo_provider_types {

// The value of the text (an empty text is an empty object), or none.
std::optional<nlohmann::ordered_json> parse_tool_arguments(std::string_view text);

// None for an empty text or valid JSON of any kind; otherwise the message for the tool call.
std::optional<std::string> tool_arguments_error(std::string_view text);

// The first of: the text, it closed, it with control characters escaped, both; else the read
// error of the last.
std::expected<nlohmann::ordered_json, std::string> repair_json(std::string_view text);
// The same as a tree, which keeps members repeated in one object apart.
std::expected<zelvo_common::JsonDocument, std::string> repair_json_tree(std::string_view text);

// Whether the text (its end trimmed) ends inside a string or an open bracket, or closes one it
// never opened.
bool looks_truncated(std::string_view text);

// The text with an open string and every open bracket closed at its end.
std::string close_open_json(std::string_view text);

// The argument text of a Responses API tool call: an empty or unreadable text is an empty object;
// otherwise the value with the tag characters removed from every string and key, failing when two
// keys of one object become equal by that.
std::expected<nlohmann::ordered_json, std::string> parse_tool_arguments_json(std::string_view text);

// The compact text of a tool call's arguments as a request replays them; "{}" without arguments
// or when they cannot be written (text that is not UTF-8).
std::string tool_arguments_text(const std::optional<nlohmann::ordered_json>& arguments);

// Every character below U+0020 replaced by its JSON escape.
std::string escape_control_chars(std::string_view text);

// An object found inside up to three layers of string encoding; any other value unchanged.
nlohmann::ordered_json unwrap_stringified_json(nlohmann::ordered_json value);

}  // namespace zelvo_provider_types
