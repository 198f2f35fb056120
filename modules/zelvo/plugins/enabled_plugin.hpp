#pragma once

// One installed plugin that takes part in sessions of a project.

#include <filesystem>
#include <string>

namespace zelvo::plugins {

struct EnabledPlugin {
  std::string name;            // the plugin directory's name
  std::filesystem::path root;  // the plugin directory
  bool in_project = false;     // from the project's plugins directory rather than the global one
  bool operator==(const EnabledPlugin&) const = default;
};

}  // namespace zelvo::plugins
