#pragma once

// The prompt templates built into the program. Each is a Jinja-style text; a user may keep an
// own copy of the same name in the "prompts" folder of the configuration directory, which the
// code that renders the template prefers.

#include <expected>
#include <optional>
#include <span>
#include <string>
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

// The text of the prompt file of that name: the user's copy in the prompts folder of the
// configuration directory when one exists ("Failed to read user template: " and the read error
// when it cannot be read), else the built-in text ("Built-in template '<name>' not found" when
// there is none). A file whose existence cannot be established counts as absent.
std::expected<std::string, std::string> load_prompt_template(std::string_view name);

}  // namespace zelvo
