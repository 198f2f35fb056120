#pragma once

// The project store: one Markdown source file per project, named after the project's slug, in
// the `projects` folder of the data directory.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/sources/source_entry.hpp"

namespace zelvo::sources {

// The store's file for a project slug.
std::expected<std::filesystem::path, std::string> project_path(std::string_view slug);

// The project entry of one file: its stem is the name; the front matter's name, when given and
// different, becomes the "title" property. None when the file cannot be read or has no usable
// stem.
std::optional<SourceEntry> source_from_markdown(const std::filesystem::path& path);

// Every project of the store in directory order; a missing store is an empty list.
std::expected<std::vector<SourceEntry>, std::string> list_projects();

}  // namespace zelvo::sources
