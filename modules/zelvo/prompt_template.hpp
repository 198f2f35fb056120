#pragma once

// The prompt templates built into the program. Each is a Jinja-style text; a user may keep an
// own copy of the same name in the "prompts" folder of the configuration directory, which the
// code that renders the template prefers.

#include <optional>
#include <span>
#include <string_view>

namespace zelvo {

struct PromptTemplate {
  std::string_view name;  // a file name, e.g. "system.md"
  std::string_view description;
  std::string_view text;
};

// The built-in templates, in catalogue order.
std::span<const PromptTemplate> prompt_templates();

// The built-in text of the template of that name (matched exactly), or none.
std::optional<std::string_view> get_prompt_template(std::string_view name);

}  // namespace zelvo
