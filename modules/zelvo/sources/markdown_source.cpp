/*
 * Turns Markdown source files into records, and reads such files from disk. Parsing has no error
 * result: whatever cannot be decoded comes back as plain content.
 */
#include "zelvo/sources/markdown_source.hpp"

#include "zelvo-common/text.hpp"
#include "zelvo/sources/frontmatter.hpp"

namespace zelvo::sources {

MarkdownSource parse_markdown_source(std::string_view text) {
  MarkdownSource whole_text;
  whole_text.content = text;
  // Only a front matter at the very start counts; "---" further down is a rule in the body.
  if (!zelvo_common::trim_whitespace(text).starts_with("---")) return whole_text;
  auto parsed = parse_frontmatter(text, read_markdown_source_frontmatter);
  // Two different failures meet here: YAML that does not decode, and a text with fewer than two
  // marks. Either way the content keeps its "---" lines.
  if (!parsed || !*parsed) return whole_text;
  auto& [record, body] = **parsed;
  return MarkdownSource{std::move(record.name), std::move(record.description), std::move(record.extra),
                        std::move(body)};
}

std::expected<std::string, SupportingFileError> read_source_file(const std::filesystem::path& path) {
  const auto name = path.filename();
  // A path ending in a slash has an empty file name, and ".." would name something outside the
  // parent.
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(
        SupportingFileError{std::make_error_code(std::errc::invalid_argument), "source path has no file name"});
  }
  std::error_code ec;
  // A bare "a.md" has no parent path, and an empty path cannot be made canonical.
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto dir = std::filesystem::canonical(parent, ec);
  if (ec) return std::unexpected(SupportingFileError{ec, ec.message()});
  return read_supporting_file(dir, name);
}

}  // namespace zelvo::sources
