/*
 * Turns the definition texts linked into the program into parsed configs. The build-time table
 * gives the byte ranges, embedded_definition_files wraps them as views, and load_definition_files
 * parses them in order, stopping at the first error.
 */
#include "zelvo-providers/catalogue/embedded_definitions.hpp"

namespace zelvo_providers {

std::vector<EmbeddedDefinitionFile> embedded_definition_files() {
  const auto table = detail::embedded_catalogue_table();
  std::vector<EmbeddedDefinitionFile> files;
  files.reserve(table.size());
  for (const auto& row : table) {
    // The views point into the linked bytes without copying; end is one past the last byte, so the
    // difference is the length.
    files.push_back({row.file_name, std::string_view(row.begin, static_cast<std::size_t>(row.end - row.begin))});
  }
  return files;
}

std::expected<std::vector<DeclarativeProviderConfig>, std::string> load_definition_files(
    std::span<const EmbeddedDefinitionFile> files) {
  std::vector<DeclarativeProviderConfig> definitions;
  definitions.reserve(files.size());
  for (const auto& file : files) {
    auto definition = parse_declarative_provider(file.text);
    if (!definition) return std::unexpected(std::string(file.file_name) + ": " + definition.error());
    definitions.push_back(std::move(*definition));
  }
  return definitions;
}

std::expected<std::vector<DeclarativeProviderConfig>, std::string> load_embedded_definitions() {
  // The texts are part of the program: they are parsed once, and every caller gets its own copy.
  static const auto parsed = [] {
    // Static initialisation runs once even with concurrent first callers, and an error is kept
    // like a success.
    const auto files = embedded_definition_files();
    return load_definition_files(files);
  }();
  return parsed;
}

}  // namespace zelvo_providers
