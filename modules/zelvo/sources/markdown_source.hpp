#pragma once

// Agent and project sources are kept as one Markdown file each: a YAML front matter with the
// name, the description and the further properties, then the content.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelvo/sources/source_entry.hpp"
#include "zelvo/sources/supporting_file.hpp"

namespace zelvo::sources {

struct MarkdownSource {
  std::string name;
  std::string description;
  SourceProperties properties;
  std::string content;
  bool operator==(const MarkdownSource&) const = default;
};

// A text without a readable front matter is all content, with no name, description or
// properties.
MarkdownSource parse_markdown_source(std::string_view text);

// Reads a source file confined to its directory: the parent is made canonical and the file name
// read inside it, never through a link.
std::expected<std::string, SupportingFileError> read_source_file(const std::filesystem::path& path);

}  // namespace zelvo::sources
