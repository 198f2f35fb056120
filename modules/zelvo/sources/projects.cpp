/*
 * Maps project slugs to Markdown files in the data directory and turns those files into source
 * entries. Listing walks the folder and passes each ".md" file to the single-file reader, whose
 * empty result drops that file without failing the list.
 */
#include "zelvo/sources/projects.hpp"

#include "zelvo-common/text.hpp"
#include "zelvo-common/unicode.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/sources/markdown_source.hpp"

namespace zelvo::sources {
namespace {

std::expected<std::filesystem::path, std::string> projects_dir() {
  auto data = config::data_dir();
  if (!data) return std::unexpected(std::move(data.error()));
  return *data / "projects";
}

}  // namespace

std::expected<std::filesystem::path, std::string> project_path(std::string_view slug) {
  auto dir = projects_dir();
  if (!dir) return dir;
  return *dir / (std::string(slug) + ".md");
}

// The file stem stays the entry's name whatever the front matter says, so project_path can find
// the file again from it.
std::optional<SourceEntry> source_from_markdown(const std::filesystem::path& path) {
  std::string name = path.stem().native();
  if (name.empty() || !zelvo_common::is_valid_utf8(name)) return std::nullopt;
  auto text = read_source_file(path);
  if (!text) return std::nullopt;
  auto source = parse_markdown_source(*text);

  std::string title = source.name.empty() ? name : std::move(source.name);
  // For "app.md" with the name "My App", the entry is called "app" and titled "My App", replacing
  // any "title" key of the front matter. With equal names such a key is left alone.
  if (title != name) source.properties["title"] = std::move(title);
  SourceEntry entry;
  entry.type = SourceType::Project;
  entry.name = std::move(name);
  entry.description = std::move(source.description);
  entry.content = std::move(source.content);
  // Only the stem was checked for UTF-8; the folders above it may still hold other bytes.
  entry.path = zelvo_common::to_valid_utf8(path.native());
  entry.global = true;
  entry.writable = true;
  entry.properties = std::move(source.properties);
  return entry;
}

std::expected<std::vector<SourceEntry>, std::string> list_projects() {
  auto dir = projects_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::error_code ec;
  // A failing status call counts as a missing store too, giving an empty list instead of an error.
  if (auto status = std::filesystem::status(*dir, ec); ec || status.type() == std::filesystem::file_type::not_found) {
    return std::vector<SourceEntry>{};
  }

  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return std::unexpected("Failed to read projects dir: " + ec.message());
  std::vector<SourceEntry> projects;
  // An entry that cannot be read ends the walk: the iterator cannot step past it.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    // The comparison is case-sensitive, and a file named just ".md" has no extension, so it is
    // skipped.
    if (path.extension() != ".md") continue;
    if (auto entry = source_from_markdown(path)) projects.push_back(std::move(*entry));
  }
  return projects;
}

}  // namespace zelvo::sources
