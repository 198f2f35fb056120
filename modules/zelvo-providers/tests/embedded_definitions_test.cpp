#include "zelvo-providers/catalogue/embedded_definitions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelvo_providers {
namespace {

const std::vector<DeclarativeProviderConfig>& catalogue() {
  static const std::vector<DeclarativeProviderConfig> loaded = [] {
    auto definitions = load_embedded_definitions();
    EXPECT_TRUE(definitions.has_value()) << definitions.error();
    return definitions.value_or(std::vector<DeclarativeProviderConfig>{});
  }();
  return loaded;
}

const DeclarativeProviderConfig* find(std::string_view name) {
  for (const auto& d : catalogue()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& d : catalogue()) out.push_back(d.name);
  return out;
}

std::ptrdiff_t position(std::string_view name) {
  const auto all = names();
  return std::find(all.begin(), all.end(), name) - all.begin();
}

bool is_variable_name(std::string_view text) {
  if (text.empty() || !(text.front() >= 'A' && text.front() <= 'Z')) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The names between "${" and "}" of a text, or nullopt when a placeholder is left open or empty.
std::optional<std::vector<std::string>> placeholders(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", at)) {
    const auto close = text.find('}', at + 2);
    if (close == std::string_view::npos || close == at + 2) return std::nullopt;
    out.emplace_back(text.substr(at + 2, close - at - 2));
    at = close + 1;
  }
  return out;
}

TEST(EmbeddedCatalogue, FiftyThreeFilesInFileNameOrderWithUniqueNames) {
  const auto files = embedded_definition_files();
  ASSERT_EQ(files.size(), 53u);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const auto& a, const auto& b) { return a.file_name < b.file_name; }));
  for (const auto& f : files) {
    EXPECT_TRUE(f.file_name.ends_with(".json")) << f.file_name;
    EXPECT_FALSE(f.text.empty()) << f.file_name;
  }

  ASSERT_EQ(catalogue().size(), 53u);
  const auto all = names();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 53u);

  // The id is the definition's name, which is not always its file's.
  const std::map<std::string, std::string> renamed = {{"deepseek.json", "custom_deepseek"},
                                                      {"fireworks.json", "fireworks-ai"},
                                                      {"tanzu.json", "tanzu_ai"},
                                                      {"tensorix.json", "custom_tensorix"}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string file(files[i].file_name);
    const auto other = renamed.find(file);
    const std::string expected = other != renamed.end() ? other->second : file.substr(0, file.size() - 5);
    EXPECT_EQ(catalogue()[i].name, expected) << file;
  }

  EXPECT_EQ(position("custom_deepseek"), position("cerebras") + 1);
  EXPECT_EQ(position("empiriolabs"), position("custom_deepseek") + 1);
  EXPECT_EQ(position("tanzu_ai"), position("scaleway") + 1);
  EXPECT_EQ(position("custom_tensorix"), position("tanzu_ai") + 1);
}

TEST(EmbeddedCatalogue, EveryDefinitionHasAValidEngineKeysAndPlaceholders) {
  std::size_t templated = 0;
  for (const auto& d : catalogue()) {
    SCOPED_TRACE(d.name);
    const bool anthropic = d.name == "minimax" || d.name == "zai";
    EXPECT_EQ(d.engine, anthropic ? ProviderEngine::Anthropic : ProviderEngine::OpenAi);
    EXPECT_FALSE(d.display_name.empty());
    EXPECT_TRUE(d.description.has_value());
    EXPECT_EQ(d.supports_streaming, std::optional<bool>(true));
    if (d.name == "atomic_chat") {
      EXPECT_TRUE(d.api_key_env.empty());
    } else {
      EXPECT_TRUE(is_variable_name(d.api_key_env)) << d.api_key_env;
    }
    EXPECT_FALSE(d.auth.has_value());
    EXPECT_FALSE(d.base_path.has_value());
    EXPECT_FALSE(d.toolshim);
    EXPECT_TRUE(validate_credential_sources(d).has_value());

    std::set<std::string> declared;
    for (const auto& v : d.env_vars.value_or(std::vector<EnvVarConfig>{})) {
      EXPECT_TRUE(is_variable_name(v.name)) << v.name;
      EXPECT_TRUE(declared.insert(v.name).second) << v.name;
      EXPECT_NE(v.name, d.api_key_env);
    }
    const auto used = placeholders(d.base_url);
    ASSERT_TRUE(used.has_value()) << d.base_url;
    for (const auto& name : *used) EXPECT_TRUE(declared.contains(name)) << name;
    if (!used->empty()) {
      ++templated;
    } else {
      EXPECT_TRUE(d.base_url.starts_with("https://")) << d.base_url;
    }
    for (const auto& step : d.setup_steps) EXPECT_FALSE(step.empty());
    EXPECT_TRUE(d.setup_steps.empty() || d.setup_steps.size() == 3 || d.setup_steps.size() == 4);
    if (d.setup) {
      for (const auto& o : d.setup->field_overrides) EXPECT_TRUE(declared.contains(o.key)) << o.key;
    }
  }
  EXPECT_EQ(templated, 12u);
}

TEST(EmbeddedCatalogue, ModelCountsAndDefaultModels) {
  struct Row {
    const char* name;
    std::size_t count;
    const char* first;
  };
  const Row rows[] = {
      {"aigateway", 12, "anthropic/claude-sonnet-4.5"}, {"eurouter", 95, "mistral-large-3"},
      {"fireworks-ai", 10, "accounts/fireworks/models/kimi-k2p7-code"}, {"groq", 10, "moonshotai/kimi-k2-instruct-0905"},
      {"opencode_go", 36, "kimi-k3"}, {"vercel_ai_gateway", 22, "anthropic/claude-sonnet-4.6"},
      {"custom_tensorix", 5, "z-ai/glm-5"}, {"zai", 13, "glm-5.3"}, {"celeris", 1, "celeris-1"},
      {"tanzu_ai", 1, "openai/gpt-oss-120b"}, {"lmstudio", 0, ""}, {"ollama_cloud", 0, ""},
  };
  for (const auto& row : rows) {
    const auto* d = find(row.name);
    ASSERT_NE(d, nullptr) << row.name;
    ASSERT_EQ(d->models.size(), row.count) << row.name;
    if (row.count > 0) {
      EXPECT_EQ(d->models.front().name, row.first) << row.name;
    }
  }

  std::size_t models = 0, empty = 0, priced = 0;
  for (const auto& d : catalogue()) {
    models += d.models.size();
    empty += d.models.empty();
    for (const auto& m : d.models) {
      EXPECT_TRUE(m.context_limit.has_value()) << d.name << " " << m.name;
      priced += m.currency.has_value();
    }
  }
  EXPECT_EQ(models, 457u);
  EXPECT_EQ(empty, 7u);
  EXPECT_EQ(priced, 83u);
}

TEST(EmbeddedCatalogue, FlagsAsTheReadingRulesGiveThem) {
  // Left out: true for engine openai, false otherwise.
  EXPECT_FALSE(find("minimax")->preserves_thinking);
  EXPECT_TRUE(find("aigateway")->preserves_thinking);
  EXPECT_FALSE(find("groq")->preserves_thinking);

  const std::set<std::string> local = {"atomic_chat", "lemonade", "llama_swap", "lmstudio", "lynkr", "omlx"};
  for (const auto& d : catalogue()) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.requires_auth, !local.contains(d.name));
    if (!local.contains(d.name)) continue;
    EXPECT_TRUE(d.skip_canonical_filtering);
    EXPECT_TRUE(d.models.empty());
    EXPECT_EQ(d.dynamic_models, std::optional<bool>(true));
    ASSERT_TRUE(d.env_vars && d.env_vars->size() == 1);
    const auto& host = d.env_vars->front();
    EXPECT_EQ(d.base_url, "${" + host.name + "}/v1/chat/completions");
    EXPECT_FALSE(host.required);
    EXPECT_FALSE(host.secret);
    EXPECT_EQ(host.primary, std::optional<bool>(true));
    ASSERT_TRUE(host.default_value.has_value());
    EXPECT_TRUE(host.default_value->starts_with("http://127.0.0.1:")) << *host.default_value;
  }
  EXPECT_EQ(find("lmstudio")->env_vars->front().default_value, std::optional<std::string>("http://127.0.0.1:1234"));
  EXPECT_EQ(find("omlx")->env_vars->front().default_value, std::optional<std::string>("http://127.0.0.1:8000"));

  const auto* tanzu = find("tanzu_ai");
  ASSERT_TRUE(tanzu->env_vars && tanzu->env_vars->size() == 2);
  EXPECT_TRUE((*tanzu->env_vars)[0].required);
  EXPECT_FALSE((*tanzu->env_vars)[0].primary.has_value());
  EXPECT_EQ((*tanzu->env_vars)[1].default_value, std::optional<std::string>("true"));

  const auto* cerebras = find("cerebras");
  ASSERT_EQ(cerebras->model_overrides.size(), 3u);
  EXPECT_EQ(cerebras->model_overrides[1].thinking_preservation_format,
            zelvo_provider_types::ThinkingPreservationFormat::ContentXml);
  EXPECT_EQ(find("opencode_go")->session_id_header_override, std::optional<std::string>("x-opencode-session"));
  EXPECT_TRUE(find("zai")->emit_clear_thinking);
  EXPECT_EQ(find("groq")->default_context_limit, std::optional<std::size_t>(131072));
  EXPECT_FALSE(find("custom_deepseek")->headers.has_value());
}

TEST(EmbeddedCatalogue, OneBrokenTextFailsTheWholeList) {
  const std::vector<EmbeddedDefinitionFile> files = {
      {"a.json", R"({"name":"a","engine":"openai","display_name":"A","base_url":"https://a.example","models":[]})"},
      {"b.json", R"({"name":"b","engine":"gopher","display_name":"B","base_url":"https://b.example","models":[]})"},
  };
  const auto loaded = load_definition_files(files);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("b.json: ")) << loaded.error();
  EXPECT_NE(loaded.error().find("gopher"), std::string::npos) << loaded.error();

  const auto good = load_definition_files(std::span(files).first(1));
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->front().name, "a");
}

}  // namespace
}  // namespace zelvo_providers
