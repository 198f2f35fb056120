#pragma once

// Markdown files of skills, agents, recipes and projects begin with a YAML front matter between
// two lines of three hyphens. One routine divides them; each kind of file decodes the YAML part
// as its own record.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo/sources/source_entry.hpp"

namespace zelvo::sources {

struct FrontmatterParts {
  std::string_view yaml;  // between the first and the second "---", trimmed
  std::string_view body;  // everything after the second "---", trimmed
};

// Splits at the first two occurrences of "---", wherever they stand (also inside a line); text
// before the first is dropped. None with fewer than two.
std::optional<FrontmatterParts> split_frontmatter(std::string_view text);

template <class T>
struct Frontmatter {
  T record;
  std::string body;
};

// The decoded front matter and the body; none when the text has no front matter; the YAML
// error when the front matter does not decode. `read` is the record's reader.
template <class F>
auto parse_frontmatter(std::string_view text, F&& read)
    -> std::expected<std::optional<Frontmatter<typename decltype(read(std::declval<const zelvo_common::JsonNode&>()))::value_type>>,
                     std::string> {
  using T = typename decltype(read(std::declval<const zelvo_common::JsonNode&>()))::value_type;
  auto parts = split_frontmatter(text);
  if (!parts) return std::optional<Frontmatter<T>>();
  auto yaml = zelvo_common::parse_yaml(parts->yaml);
  if (!yaml) return std::unexpected(std::move(yaml.error()));
  auto record = zelvo_common::read_record_from_yaml(*yaml, std::forward<F>(read));
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<Frontmatter<T>>(Frontmatter<T>{std::move(*record), std::string(parts->body)});
}

// The front matter of agent, recipe and project files: name and description (empty when
// absent) and every other key.
struct MarkdownSourceFrontmatter {
  std::string name;
  std::string description;
  SourceProperties extra;
  bool operator==(const MarkdownSourceFrontmatter&) const = default;
};

zelvo_common::ReadResult<MarkdownSourceFrontmatter> read_markdown_source_frontmatter(const zelvo_common::JsonNode& node);

}  // namespace zelvo::sources
