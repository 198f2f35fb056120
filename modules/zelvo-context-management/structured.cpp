/*
 * Finds the summary object in a model's reply, reads it into a StructuredSummary and lays that out
 * again for a template. parse_structured_summary runs the whole path: summary_candidates cuts
 * brace-balanced slices from the text, repair_json_tree turns a slice into a tree,
 * read_structured_summary fills the fields, and normalize clears blanks before is_empty decides
 * whether the slice counts. A slice that fails at one step gives way to the next one. The
 * candidates are views into the caller's text, while the summary owns its strings.
 */
#include "zelvo-context-management/structured.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/formats/tool_arguments.hpp"

namespace zelvo_context_management {

using zelvo_common::JsonNode;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kAnalysisEnd = "</analysis>";
constexpr std::string_view kJsonFence = "```json";

bool is_blank(std::string_view text) { return zelvo_common::trim_whitespace(text).empty(); }

// Counts occurrences that do not overlap, since the search resumes behind the whole needle. The
// needle must not be empty, or the position would never advance; offsets_of has the same
// precondition.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The offsets come out ascending; summary_candidates walks them backwards to try the last place
// first.
std::vector<std::size_t> offsets_of(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> out;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    out.push_back(at);
  return out;
}

// A lone value becomes a list of one, so "fix it" reads like ["fix it"]. A null inside an array
// becomes "" and stays in the list until normalize drops it.
std::vector<std::string> text_list(const JsonNode& value) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array()) {
    out.push_back(json_value_to_text(value));
    return out;
  }
  out.reserve(value.as_array().size());
  for (const auto& element : value.as_array()) out.push_back(json_value_to_text(element));
  return out;
}

// Only null means absent here; a blank string is still a present value until normalize resets it.
std::optional<std::string> optional_text(const JsonNode& value) {
  if (value.is_null()) return std::nullopt;
  return json_value_to_text(value);
}

// A file object; none when it repeats one of its keys.
std::optional<FileActivity> read_file_object(const JsonNode& value) {
  FileActivity file;
  // One flag for each known key, because a repeat must reject the object rather than overwrite the
  // earlier value. Other keys in a file object are ignored, even when repeated.
  bool seen_path = false, seen_summary = false, seen_code = false;
  for (const auto& member : value.as_object()) {
    if (member.key == "path") {
      if (std::exchange(seen_path, true)) return std::nullopt;
      file.path = json_value_to_text(member.value);
    } else if (member.key == "summary") {
      if (std::exchange(seen_summary, true)) return std::nullopt;
      file.summary = json_value_to_text(member.value);
    } else if (member.key == "key_code") {
      if (std::exchange(seen_code, true)) return std::nullopt;
      file.key_code = optional_text(member.value);
    }
  }
  return file;
}

// An object with a repeated key loses only that file, not the whole summary. Anything other than
// an object is taken as a bare path, so "src/a.cpp" becomes a file with an empty summary and no
// key_code; null converts to blank text and adds nothing.
void add_file(std::vector<FileActivity>& files, const JsonNode& element) {
  if (element.is_object()) {
    if (auto file = read_file_object(element)) files.push_back(std::move(*file));
    return;
  }
  auto text = json_value_to_text(element);
  if (!is_blank(text)) files.push_back(FileActivity{std::move(text), {}, std::nullopt});
}

std::vector<FileActivity> file_list(const JsonNode& value) {
  std::vector<FileActivity> files;
  if (value.is_null()) return files;
  if (!value.is_array()) {
    add_file(files, value);
    return files;
  }
  for (const auto& element : value.as_array()) add_file(files, element);
  return files;
}

void drop_blank(std::vector<std::string>& list) {
  std::erase_if(list, [](const std::string& entry) { return is_blank(entry); });
}

void drop_blank(std::optional<std::string>& text) {
  if (text && is_blank(*text)) text.reset();
}

// Starts from an explicit array so that an empty list reaches the template as [] and not as null.
Json text_array(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& entry : list) out.push_back(entry);
  return out;
}

Json optional_value(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// Nested values are flattened by recursion without brackets: {"a":[1,2],"b":null} becomes "a: 1;
// 2; b: ".
std::string json_value_to_text(const JsonNode& value) {
  switch (value.kind()) {
    case JsonNode::Kind::Null:
      return {};
    case JsonNode::Kind::String:
      return std::string(value.as_string());
    case JsonNode::Kind::Array: {
      std::string out;
      bool first = true;
      for (const auto& element : value.as_array()) {
        // The flag, not the emptiness of `out`, decides on the separator, because a first element
        // may itself render as "": [null,"x"] gives "; x".
        if (!std::exchange(first, false)) out += "; ";
        out += json_value_to_text(element);
      }
      return out;
    }
    case JsonNode::Kind::Object: {
      std::string out;
      bool first = true;
      for (const auto& member : value.as_object()) {
        if (!std::exchange(first, false)) out += "; ";
        out += member.key;
        out += ": ";
        out += json_value_to_text(member.value);
      }
      return out;
    }
    default:
      return value.to_json().dump();
  }
}

std::optional<StructuredSummary> read_structured_summary(const JsonNode& value) {
  if (!value.is_object()) return std::nullopt;
  StructuredSummary summary;
  using TextList = std::vector<std::string> StructuredSummary::*;
  // An entry's position in this table is also its bit in `seen`. The files, current_work and
  // next_step branches use bits 6, 7 and 8, so another list added here needs those moved up.
  static constexpr std::array<std::pair<std::string_view, TextList>, 6> kLists{{
      {"user_intent", &StructuredSummary::user_intent},
      {"technical_concepts", &StructuredSummary::technical_concepts},
      {"errors_and_fixes", &StructuredSummary::errors_and_fixes},
      {"problem_solving", &StructuredSummary::problem_solving},
      {"user_messages", &StructuredSummary::user_messages},
      {"pending_tasks", &StructuredSummary::pending_tasks},
  }};
  // The nine known keys by bit: the six lists, then files, current_work, next_step.
  unsigned seen = 0;
  // True the first time a bit is marked, false on a repeat. With user_intent read, `seen` is 1; a
  // second user_intent finds bit 0 set and the whole object is rejected.
  auto mark = [&seen](unsigned bit) {
    const bool again = (seen & (1u << bit)) != 0;
    seen |= 1u << bit;
    return !again;
  };
  for (const auto& member : value.as_object()) {
    const auto list = std::ranges::find(kLists, member.key, &std::pair<std::string_view, TextList>::first);
    if (list != kLists.end()) {
      if (!mark(static_cast<unsigned>(list - kLists.begin()))) return std::nullopt;
      summary.*(list->second) = text_list(member.value);
    } else if (member.key == "files") {
      if (!mark(6)) return std::nullopt;
      summary.files = file_list(member.value);
    } else if (member.key == "current_work") {
      if (!mark(7)) return std::nullopt;
      summary.current_work = optional_text(member.value);
    } else if (member.key == "next_step") {
      if (!mark(8)) return std::nullopt;
      summary.next_step = optional_text(member.value);
    } else {
      // A repeated other key keeps its first place and its last value, as the generic value does.
      auto extra = std::ranges::find(summary.extra_fields, member.key, &std::pair<std::string, Json>::first);
      if (extra != summary.extra_fields.end()) {
        extra->second = member.value.to_json();
      } else {
        summary.extra_fields.emplace_back(std::string(member.key), member.value.to_json());
      }
    }
  }
  return summary;
}

// Entries count as blank when nothing but white space is in them. The extra fields are left
// untouched.
void StructuredSummary::normalize() {
  for (auto* list : {&user_intent, &technical_concepts, &errors_and_fixes, &problem_solving, &user_messages,
                     &pending_tasks})
    drop_blank(*list);
  // Must come before the files are filtered, since that test only asks whether key_code is
  // present: a file with blank path, blank summary and key_code " " goes only because its key_code
  // was reset first.
  for (auto& file : files) drop_blank(file.key_code);
  std::erase_if(files, [](const FileActivity& file) {
    return is_blank(file.path) && is_blank(file.summary) && !file.key_code;
  });
  drop_blank(current_work);
  drop_blank(next_step);
}

// Meaningful only after normalize, because a list holding a single "" still counts as content
// here.
bool StructuredSummary::is_empty() const {
  return user_intent.empty() && technical_concepts.empty() && files.empty() && errors_and_fixes.empty() &&
         problem_solving.empty() && user_messages.empty() && pending_tasks.empty() && !current_work && !next_step;
}

Json StructuredSummary::to_template_context() const {
  Json files_value = Json::array();
  for (const auto& file : files) {
    Json entry = Json::object();
    entry["path"] = file.path;
    entry["summary"] = file.summary;
    entry["key_code"] = optional_value(file.key_code);
    files_value.push_back(std::move(entry));
  }
  Json context = Json::object();
  context["user_intent"] = text_array(user_intent);
  context["technical_concepts"] = text_array(technical_concepts);
  context["files"] = std::move(files_value);
  context["errors_and_fixes"] = text_array(errors_and_fixes);
  context["problem_solving"] = text_array(problem_solving);
  context["user_messages"] = text_array(user_messages);
  context["pending_tasks"] = text_array(pending_tasks);
  context["current_work"] = optional_value(current_work);
  context["next_step"] = optional_value(next_step);
  // read_structured_summary never stores one of the nine names as an extra field, so for its
  // summaries this adds keys and replaces none.
  for (const auto& [key, value] : extra_fields) context[key] = value;
  return context;
}

std::optional<std::string_view> balanced_object_at(std::string_view text, std::size_t from) {
  // substr throws for an offset past the end; an offset equal to the size is allowed and yields an
  // empty rest, which the next check turns into none.
  if (from > text.size()) return std::nullopt;
  const auto rest = text.substr(from);
  const auto trimmed = zelvo_common::trim_whitespace(rest);
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  // `trimmed` is a view into `text`, so the pointer difference is the offset of the opening brace.
  const auto start = static_cast<std::size_t>(trimmed.data() - text.data());
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // The scan starts on the opening brace, so depth is at least 1 at any closing brace outside
      // a string. In {"a":"}"} the inner brace is passed over as string text and the slice is all
      // nine characters.
      if (depth == 1) return text.substr(start, i + 1 - start);
      --depth;
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> summary_candidates(std::string_view text) {
  std::vector<std::string_view> out;
  auto add = [&out](std::optional<std::string_view> candidate) {
    if (!candidate) return;
    // Equal slices are equal texts; comparing the texts also folds equal objects at two places.
    if (!out.empty() && out.back() == *candidate) return;
    out.push_back(*candidate);
  };

  std::vector<std::size_t> splits;
  for (auto at : offsets_of(text, kAnalysisEnd)) splits.push_back(at + kAnalysisEnd.size());
  // Without a closing tag the whole text is searched as if a split stood at its start, so fenced
  // objects are still found.
  if (splits.empty()) splits.push_back(0);

  // Later splits come first, as the summary is expected behind the scratch section. At each split
  // the fenced objects are tried from last to first, then an object standing directly after the
  // split.
  for (auto split = splits.rbegin(); split != splits.rend(); ++split) {
    const auto rest = text.substr(*split);
    const auto tags = count_of(rest, kAnalysisEnd);
    // Accepts an object only if it contains every closing tag left after the split, meaning those
    // tags are its own string text. In x</analysis>{"a":"</analysis>"} the split inside the string
    // finds no brace; the earlier one has one tag left, the object holds one, and it is accepted.
    auto counted = [&](std::optional<std::string_view> object) -> std::optional<std::string_view> {
      if (object && count_of(*object, kAnalysisEnd) == tags) return object;
      return std::nullopt;
    };
    const auto fences = offsets_of(rest, kJsonFence);
    for (auto fence = fences.rbegin(); fence != fences.rend(); ++fence)
      add(counted(balanced_object_at(text, *split + *fence + kJsonFence.size())));
    add(counted(balanced_object_at(text, *split)));
  }
  // The last resort, without the tag count: it reaches an object that opens the text and is
  // followed by a closing tag.
  add(balanced_object_at(text, 0));
  return out;
}

std::optional<StructuredSummary> parse_structured_summary(std::string_view text) {
  for (const auto candidate : summary_candidates(text)) {
    auto document = zelvo_provider_types::repair_json_tree(candidate);
    if (!document) continue;
    auto summary = read_structured_summary(*document);
    if (!summary) continue;
    summary->normalize();
    // An object such as {} or one with only extra keys reads without error but ends up empty, so
    // the search goes on to the next candidate.
    if (!summary->is_empty()) return summary;
  }
  return std::nullopt;
}

}  // namespace zelvo_context_management
