#pragma once

// One prompt template as the desktop interface lists it: the built-in text beside the user's
// own copy from the prompts folder, when there is one.

#include <optional>
#include <string>
#include <string_view>

#include "zelvo-common/json_writer.hpp"

namespace zelvo {

struct PromptTemplateEntry {
  std::string name;  // the template's file name
  std::string description;
  std::string default_content;
  std::optional<std::string> user_content;
  bool is_customized = false;  // whether user_content was read
  bool operator==(const PromptTemplateEntry&) const = default;
};

// Keys name, description, defaultContent, userContent (left out when absent), isCustomized.
void write_json(zelvo_common::JsonWriter& w, const PromptTemplateEntry& entry);

// The entry of the template of that exact name; none when the program has no built-in text of
// that name. An override that cannot be read as UTF-8 text counts as none.
std::optional<PromptTemplateEntry> prompt_template_entry(std::string_view name);

}  // namespace zelvo
