/*
 * Pairs a built-in template with the user's override and writes the pair as JSON. Unlike
 * load_prompt_template, it does not report an unreadable override as an error.
 */
#include "zelvo/prompt_template_entry.hpp"

#include <algorithm>

#include "zelvo-common/text.hpp"
#include "zelvo-common/text_file.hpp"
#include "zelvo/config/app_dirs.hpp"
#include "zelvo/prompt_template.hpp"

namespace zelvo {

void write_json(zelvo_common::JsonWriter& w, const PromptTemplateEntry& entry) {
  w.begin_object();
  w.member("name", entry.name);
  w.member("description", entry.description);
  w.member("defaultContent", entry.default_content);
  w.member_if("userContent", entry.user_content);
  w.member("isCustomized", entry.is_customized);
  w.end_object();
}

std::optional<PromptTemplateEntry> prompt_template_entry(std::string_view name) {
  const auto templates = prompt_templates();
  const auto found = std::ranges::find(templates, name, &PromptTemplate::name);
  // Unknown names end here, so an override without a built-in template gets no entry.
  if (found == templates.end()) return std::nullopt;

  PromptTemplateEntry entry;
  entry.name = found->name;
  entry.description = found->description;
  // Repairs the text if needed, as it goes into JSON.
  entry.default_content = zelvo_common::to_valid_utf8(found->text);
  // A missing, unreadable or non-UTF-8 override all leave the entry uncustomized.
  if (auto dir = config::prompts_dir()) {
    if (auto text = zelvo_common::read_utf8_file(*dir / entry.name)) entry.user_content = std::move(*text);
  }
  // Depends on presence, not content: an override equal to the default still counts as customized.
  entry.is_customized = entry.user_content.has_value();
  return entry;
}

}  // namespace zelvo
