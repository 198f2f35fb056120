/*
 * Divides a Markdown text at its "---" marks and decodes the YAML part into name, description and
 * a map of the remaining keys. Splitting knows nothing of YAML, and the reader nothing of the text
 * around it; parse_frontmatter joins the two.
 */
#include "zelvo/sources/frontmatter.hpp"

#include "zelvo-common/text.hpp"

namespace zelvo::sources {

using zelvo_common::JsonNode;
using zelvo_common::ReadResult;

namespace {
constexpr std::string_view kFence = "---";
}  // namespace

// Both parts are views into `text`, which must outlive them. "---\nname: a\n---\nHi" gives "name:
// a" and "Hi".
std::optional<FrontmatterParts> split_frontmatter(std::string_view text) {
  const auto first = text.find(kFence);
  if (first == std::string_view::npos) return std::nullopt;
  const auto yaml_start = first + kFence.size();
  // Searching on from behind the first mark keeps the marks from overlapping: "------" is an empty
  // front matter, "-----" none.
  const auto second = text.find(kFence, yaml_start);
  if (second == std::string_view::npos) return std::nullopt;
  return FrontmatterParts{zelvo_common::trim_whitespace(text.substr(yaml_start, second - yaml_start)),
                          zelvo_common::trim_whitespace(text.substr(second + kFence.size()))};
}

ReadResult<MarkdownSourceFrontmatter> read_markdown_source_frontmatter(const JsonNode& node) {
  // The order must match the key list below, since slots are numbered by it.
  enum Slot : std::size_t { Name, Description };
  ZELVO_TRY(auto fields, zelvo_common::Fields::scan_mapping(node, {"name", "description"},
                                                            "struct MarkdownSourceFrontmatter"));
  MarkdownSourceFrontmatter out;
  ZELVO_CHECK(fields.read_in_order([&](std::size_t slot, const JsonNode& value) -> ReadResult<void> {
    return zelvo_common::assign(slot == Name ? out.name : out.description, value, zelvo_common::read_string);
  }));
  if (node.is_object()) {
    for (const auto& member : node.as_object()) {
      if (member.key != "name" && member.key != "description") out.extra[std::string(member.key)] = member.value.to_json();
    }
  }
  return out;
}

}  // namespace zelvo::sources
