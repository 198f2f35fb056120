#pragma once

// The structured summary a compaction asks the model for: a scratch section closed by
// "</analysis>" and then one JSON object with fixed keys. Reading is lenient about the values
// (a well-formed object never fails on a value's type) and strict about the object: a known key
// given twice, or a value that is not an object, rejects that candidate.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo_common {
class JsonNode;
}

namespace zelvo_context_management {

// One file that the conversation viewed or changed.
struct FileActivity {
  std::string path;
  std::string summary;
  std::optional<std::string> key_code;
  bool operator==(const FileActivity&) const = default;
};

struct StructuredSummary {
  std::vector<std::string> user_intent;
  std::vector<std::string> technical_concepts;
  std::vector<FileActivity> files;
  std::vector<std::string> errors_and_fixes;
  std::vector<std::string> problem_solving;
  std::vector<std::string> user_messages;
  std::vector<std::string> pending_tasks;
  std::optional<std::string> current_work;
  std::optional<std::string> next_step;
  // Every other top-level key with its value, in the object's order.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> extra_fields;
  bool operator==(const StructuredSummary&) const = default;

  // Drops blank list entries, blank optional texts and files with nothing left in them.
  void normalize();
  // No list entry, no file and neither optional text; the extra fields do not count.
  bool is_empty() const;
  // The template context: the nine fields under their names (an absent text as null), then
  // each extra field at the top level.
  nlohmann::ordered_json to_template_context() const;
};

// Null gives ""; booleans and numbers their JSON text; a string itself; an array its elements
// joined with "; "; an object "key: value" pieces joined with "; ".
std::string json_value_to_text(const zelvo_common::JsonNode& value);

// A summary from a JSON value; none when it is not an object or repeats one of the nine keys.
// Not yet normalised.
std::optional<StructuredSummary> read_structured_summary(const zelvo_common::JsonNode& value);

// The slices of `text` that may hold the summary object, in the order they are tried, with
// consecutive repeats removed.
std::vector<std::string_view> summary_candidates(std::string_view text);

// The balanced object ("{" to its matching "}", strings respected) after leading white space
// at `from`; none when there is no opening brace there or the text ends first.
std::optional<std::string_view> balanced_object_at(std::string_view text, std::size_t from);

// The first candidate that reads leniently and is not empty after normalisation; none otherwise.
std::optional<StructuredSummary> parse_structured_summary(std::string_view text);

}  // namespace zelvo_context_management
