#pragma once

// The one record through which the desktop interface sees skills, agent definitions and
// projects.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo::sources {

enum class SourceType : std::uint8_t {
  Skill,
  BuiltinSkill,
  Recipe,     // not listed; kept for the desktop protocol
  Subrecipe,  // likewise
  Agent,
  Project,
};

// Front matter fields beyond name and description, and annotations such as "title" and
// "workingDirs".
using SourceProperties = std::map<std::string, nlohmann::ordered_json>;

struct SourceEntry {
  SourceType type = SourceType::Skill;
  std::string name;
  std::string description;
  std::string content;
  std::string path;
  bool global = false;
  bool writable = false;
  std::vector<std::string> supporting_files;
  SourceProperties properties;
  bool operator==(const SourceEntry&) const = default;
};

}  // namespace zelvo::sources
