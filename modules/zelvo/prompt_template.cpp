#include "zelvo/prompt_template.hpp"

#include <array>

// Linked in from the files under prompts/ (see CMakeLists.txt).
extern "C" const char zelvo_prompt_system_md_begin[];
extern "C" const char zelvo_prompt_system_md_end[];

namespace zelvo {
namespace {

std::string_view embedded(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

const std::array<PromptTemplate, 1>& catalogue() {
  static const std::array<PromptTemplate, 1> templates = {
      PromptTemplate{"system.md", "Main system prompt that defines zelvo's personality and behavior",
                     embedded(zelvo_prompt_system_md_begin, zelvo_prompt_system_md_end)},
  };
  return templates;
}

}  // namespace

std::span<const PromptTemplate> prompt_templates() { return catalogue(); }

std::optional<std::string_view> get_prompt_template(std::string_view name) {
  for (const auto& t : catalogue()) {
    if (t.name == name) return t.text;
  }
  return std::nullopt;
}

}  // namespace zelvo
