/*
 * Serves prompt texts from a fixed catalogue that combines files linked into the binary with two
 * compaction prompts from the context management library. Listing and lookup by name see only this
 * catalogue. Loading tries the user's prompts folder first and turns to the catalogue only when no
 * file is there.
 */
#include "zelvo/prompt_template.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "zelvo-common/text_file.hpp"
#include "zelvo-context-management/summarize.hpp"
#include "zelvo/config/app_dirs.hpp"

// Linked in from the files under prompts/ (see CMakeLists.txt).
extern "C" const char zelvo_prompt_system_md_begin[];
extern "C" const char zelvo_prompt_system_md_end[];
extern "C" const char zelvo_prompt_permission_judge_md_begin[];
extern "C" const char zelvo_prompt_permission_judge_md_end[];
extern "C" const char zelvo_prompt_session_name_md_begin[];
extern "C" const char zelvo_prompt_session_name_md_end[];

namespace zelvo {
namespace {

// Takes the length from the distance between the two symbols, so the text needs no terminating
// zero.
std::string_view embedded(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// The templates in catalogue order.
const std::array<PromptTemplate, 5>& catalogue() {
  // Built on the first call and kept until the program ends, so spans and references to it stay
  // valid.
  static const std::array<PromptTemplate, 5> templates = [] {
    const auto compaction = zelvo_context_management::compaction_prompts();
    return std::array<PromptTemplate, 5>{
        PromptTemplate{"system.md", "Main system prompt that defines zelvo's personality and behavior",
                       embedded(zelvo_prompt_system_md_begin, zelvo_prompt_system_md_end)},
        PromptTemplate{compaction[0].name, compaction[0].description, compaction[0].text},
        PromptTemplate{compaction[1].name, compaction[1].description, compaction[1].text},
        PromptTemplate{"permission_judge.md", "Prompt for analyzing tool operations for read-only detection",
                       embedded(zelvo_prompt_permission_judge_md_begin, zelvo_prompt_permission_judge_md_end)},
        PromptTemplate{"session_name.md", "System prompt for generating short session names from conversation history",
                       embedded(zelvo_prompt_session_name_md_begin, zelvo_prompt_session_name_md_end)},
    };
  }();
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

// The user's folder is checked before the catalogue, so a file there loads even when its name has
// no built-in counterpart.
std::expected<std::string, std::string> load_prompt_template(std::string_view name) {
  // Without a configuration directory there is no user file to prefer.
  if (auto dir = config::prompts_dir()) {
    const auto path = *dir / std::filesystem::path(std::string(name));
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Only an absent file leads to the built-in text. One that exists but cannot be read is
    // reported, so a broken override does not silently give way to the default.
    if (!ec && status.type() != std::filesystem::file_type::not_found) {
      auto text = zelvo_common::read_utf8_file(path);
      if (!text) return std::unexpected("Failed to read user template: " + text.error().message);
      return std::move(*text);
    }
  }
  auto builtin = get_prompt_template(name);
  if (!builtin) return std::unexpected("Built-in template '" + std::string(name) + "' not found");
  return std::string(*builtin);
}

}  // namespace zelvo
