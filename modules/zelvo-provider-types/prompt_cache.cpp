/*
 * Places cache marks in a chat request body and classifies how providers handle prompt caching.
 * Marking first totals the content parts per message, then walks backwards to choose the newest
 * cacheable message and one far enough before it, and finally handles the first system message and
 * the last tool. Message marks go through mark_message_for_cache, which checks that the message
 * can carry one and may turn string content into an array.
 */
#include "zelvo-provider-types/prompt_cache.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelvo-common/text.hpp"
#include "zelvo-provider-types/formats/model_name_rules.hpp"

namespace zelvo_provider_types {

namespace {

using Json = nlohmann::ordered_json;

// How far back, in content parts, the service looks for an earlier cached prefix.
constexpr std::uint64_t kLookBackParts = 20;

Json cache_mark() { return Json{{"type", "ephemeral"}}; }

// The value must be a JSON string, since get_ref throws on another type; callers test is_string
// first.
bool is_blank(const Json& text) {
  return zelvo_common::trim_whitespace(text.get_ref<const std::string&>()).empty();
}

// Null or absent content counts as zero. A message with two content parts and one tool call counts
// as three.
std::uint64_t part_count(const Json& message) {
  if (!message.is_object()) return 0;
  std::uint64_t count = 0;
  if (const auto content = message.find("content"); content != message.end()) {
    if (content->is_array()) count += content->size();
    else if (content->is_string()) count += 1;
  }
  if (const auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
    count += calls->size();
  }
  if (message.contains("reasoning_content")) count += 1;
  return count;
}

}  // namespace

bool is_cacheable_message(const Json& message) {
  if (!message.is_object()) return false;
  const auto content = message.find("content");
  if (content == message.end()) return false;
  if (content->is_string()) return !is_blank(*content);
  if (!content->is_array() || content->empty()) return false;
  // Only the last part matters because the mark is placed on it; an array ending in blank text is
  // refused even if earlier parts have text.
  const Json& last = content->back();
  if (!last.is_object()) return false;
  const auto type = last.find("type");
  if (type == last.end() || !type->is_string()) return false;
  const auto& type_name = type->get_ref<const std::string&>();
  if (type_name == "image_url") return true;
  if (type_name != "text") return false;
  const auto text = last.find("text");
  return text != last.end() && text->is_string() && !is_blank(*text);
}

// Marking twice is harmless: content is an array by the second call, and the same key is just
// overwritten. This matters when a system message was already chosen by position.
void mark_message_for_cache(Json& message) {
  if (!is_cacheable_message(message)) return;
  Json& content = message["content"];
  if (content.is_array()) {
    content.back()["cache_control"] = cache_mark();
    return;
  }
  Json part = Json::object();
  part["type"] = "text";
  // The text is moved out before content is replaced by the array that holds it.
  part["text"] = std::move(content);
  part["cache_control"] = cache_mark();
  content = Json::array({std::move(part)});
}

void apply_prompt_cache_marks(Json& body) {
  if (!body.is_object()) return;
  if (const auto messages_it = body.find("messages"); messages_it != body.end() && messages_it->is_array()) {
    Json& messages = *messages_it;
    std::vector<std::uint64_t> running(messages.size());
    std::uint64_t total = 0;
    // running[k] includes message k itself. Marking does not upset these totals, since a string
    // and its one-part array both count as one.
    for (std::size_t k = 0; k < messages.size(); ++k) running[k] = total += part_count(messages[k]);

    std::size_t i = messages.size();
    while (i > 0 && !is_cacheable_message(messages[i - 1])) --i;
    if (i > 0) {
      const std::size_t latest = i - 1;
      mark_message_for_cache(messages[latest]);
      const std::uint64_t end = running[latest];
      // The clamp prevents unsigned wrap-around. With end at 50 the threshold is 30, so the
      // nearest cacheable message whose total is at most 30 gets the second mark. With end at 20
      // or less the threshold is 0, which no cacheable message can meet.
      const std::uint64_t threshold = end < kLookBackParts ? 0 : end - kLookBackParts;
      for (std::size_t j = latest; j > 0; --j) {
        const std::size_t k = j - 1;
        if (running[k] > threshold) continue;
        if (is_cacheable_message(messages[k])) {
          mark_message_for_cache(messages[k]);
          break;
        }
      }
    }

    for (auto& message : messages) {
      if (!message.is_object()) continue;
      const auto role = message.find("role");
      if (role != message.end() && role->is_string() && role->get_ref<const std::string&>() == "system") {
        // The search stops at the first system message even if it is too blank to be marked.
        mark_message_for_cache(message);
        break;
      }
    }
  }

  if (const auto tools = body.find("tools"); tools != body.end() && tools->is_array() && !tools->empty()) {
    Json& last = tools->back();
    if (last.is_object()) {
      // The mark goes inside the "function" object, not beside it, and does not depend on the body
      // having messages.
      if (const auto function = last.find("function"); function != last.end() && function->is_object()) {
        (*function)["cache_control"] = cache_mark();
      }
    }
  }
}

int prompt_cache_style(std::string_view provider_id, std::string_view model_id) {
  auto one_of = [&](std::initializer_list<std::string_view> ids) {
    for (auto id : ids) {
      if (provider_id == id) return true;
    }
    return false;
  };
  if (one_of({"zai", "minimax", "anthropic", "kimi_code"})) return 0;
  // The answer depends on the vendor prefix: "anthropic/m" gives 0 and plain "m" gives 2.
  if (one_of({"litellm", "openrouter"})) return model_id.starts_with("anthropic/") ? 0 : 2;
  if (one_of({"databricks", "aws_bedrock", "gcp_vertex_ai"})) return model_id.find("claude") != std::string_view::npos ? 0 : 2;
  if (one_of({"groq", "zhipu", "mistral", "alibaba", "moonshot", "together", "fireworks-ai", "custom_deepseek"})) return 1;
  if (one_of({"openai", "azure_openai", "github_copilot"})) return is_reasoning_model_name(model_id) ? 2 : 1;
  if (one_of({"snowflake", "sagemaker_tgi"})) return 3;
  // Unlisted providers land here, so they are not reported as taking explicit marks.
  return 2;
}

bool prompt_cache_disabled(const ModelConfig& settings) {
  return request_param_bool(settings, "disable_prompt_cache") == true;
}

}  // namespace zelvo_provider_types
