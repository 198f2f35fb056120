#pragma once

// The Model Context Protocol's tool description: what a tool server lists and what providers
// hand to the model.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo_provider_types::mcp {

struct ToolAnnotations {
  std::optional<std::string> title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
  bool operator==(const ToolAnnotations&) const = default;
};

// The background an icon is made for.
enum class IconTheme { Light, Dark };

struct Icon {
  std::string src;
  std::optional<std::string> mime_type;
  std::optional<std::vector<std::string>> sizes;
  std::optional<IconTheme> theme;
  bool operator==(const Icon&) const = default;
};

struct Tool {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  nlohmann::ordered_json input_schema = nlohmann::ordered_json::object();  // a JSON Schema object
  std::optional<nlohmann::ordered_json> output_schema;
  std::optional<ToolAnnotations> annotations;
  std::optional<std::vector<Icon>> icons;
  std::optional<nlohmann::ordered_json> meta;  // "_meta"
  // How the tool may be run as a task ("taskSupport"), an object kept as the server gave it.
  std::optional<nlohmann::ordered_json> execution;
  bool operator==(const Tool&) const = default;
};

}  // namespace zelvo_provider_types::mcp
