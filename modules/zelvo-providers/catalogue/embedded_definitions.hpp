#pragma once

// The provider definitions that ship with the program: one JSON text per definition, linked into
// the library at build time and listed in file-name order. That order is the catalogue order in
// which the definitions are registered; the file names serve for nothing else (a definition's id
// is its `name`).

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvo-providers/declarative/declarative_provider_config.hpp"

namespace zelvo_providers {

namespace detail {

struct EmbeddedFileBytes {
  const char* file_name;
  const char* begin;
  const char* end;
};

// Generated at build time from the catalogue's file list.
std::span<const EmbeddedFileBytes> embedded_catalogue_table();

}  // namespace detail

struct EmbeddedDefinitionFile {
  std::string_view file_name;
  std::string_view text;  // UTF-8 JSON
};

// Every (file name, JSON text) pair, in catalogue order.
std::vector<EmbeddedDefinitionFile> embedded_definition_files();

// Each text parsed with parse_declarative_provider, in catalogue order. The first text that does
// not parse fails the whole catalogue with the reader's error, prefixed by its file name. The
// texts are parsed on the first call; later calls copy that outcome.
std::expected<std::vector<DeclarativeProviderConfig>, std::string> load_embedded_definitions();

// The same over any list of files; the embedded one is only a particular list.
std::expected<std::vector<DeclarativeProviderConfig>, std::string> load_definition_files(
    std::span<const EmbeddedDefinitionFile> files);

}  // namespace zelvo_providers
