/*
 * Checks the built-in provider kinds: the metadata they register with, the settings, secrets and
 * token files that make them count as configured, the identity inputs they report, and how they
 * are created and cleaned up. The shared fixture gives each test a temporary configuration root, a
 * config object over it and an empty registry that the first lookup by id fills. A test changes
 * the environment, config.yaml, secrets.yaml or a token file and then runs the callables from the
 * registry entry, which must see the change without a new registration. Overrides of the
 * environment are scoped, so where a block ends decides which settings the next check sees.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "testing/async_run.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-http/http_client.hpp"
#include "zelvo-providers/declarative/declarative_provider_config.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/providers/builtin_constructors.hpp"
#include "zelvo/providers/builtin_registration.hpp"
#include "zelvo/providers/builtin_signin_state.hpp"
#include "zelvo/providers/defs/acp_agents_def.hpp"
#include "zelvo/providers/defs/chatgpt_codex_def.hpp"
#include "zelvo/providers/defs/claude_code_def.hpp"
#include "zelvo/providers/defs/codex_def.hpp"
#include "zelvo/providers/defs/cursor_agent_def.hpp"
#include "zelvo/providers/defs/gemini_cli_def.hpp"
#include "zelvo/providers/defs/gemini_oauth_def.hpp"
#include "zelvo/providers/defs/github_copilot_def.hpp"
#include "zelvo/providers/defs/huggingface_def.hpp"
#include "zelvo/providers/defs/kimi_code_def.hpp"
#include "zelvo/providers/defs/muse_code_def.hpp"
#include "zelvo/providers/defs/xai_def.hpp"
#include "zelvo/providers/defs/xai_oauth_def.hpp"
#include "zelvo/providers/identity_inputs.hpp"

using namespace zelvo::providers;
using zelvo::config::Config;
using zelvo::config::SecretStore;
using zelvo_providers::ProviderSetupMethod;
namespace fs = std::filesystem;

namespace {

// A configuration directory of its own (also the process's ZELVO_PATH_ROOT, so sign-in files and
// the process-wide store land there) with a secrets.yaml store; every variable these tests read
// is unset unless a test sets it.
class BuiltinKinds : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, so the temporary root and config_
  // already exist when these variables are unset.
  BuiltinKinds() {
    for (const char* key :
         {"OPENAI_API_KEY", "OPENAI_HOST", "OPENAI_BASE_PATH", "OPENAI_ORGANIZATION", "OPENAI_PROJECT",
          "OPENAI_CUSTOM_HEADERS", "ANTHROPIC_API_KEY", "ANTHROPIC_HOST", "ANTHROPIC_CUSTOM_HEADERS", "GOOGLE_API_KEY",
          "GOOGLE_HOST", "OLLAMA_HOST", "LITELLM_HOST", "LITELLM_API_KEY", "OPENROUTER_API_KEY", "AVIAN_API_KEY",
          "AVIAN_HOST", "AZURE_FOUNDRY_ENDPOINT", "AZURE_FOUNDRY_MODEL", "AZURE_FOUNDRY_API_KEY", "HF_TOKEN",
          "HF_HOST", "ZELVO_TOOLSHIM", "ZELVO_SEARCH_PATHS", "GITHUB_COPILOT_HOST", "EXAMPLE_API_KEY",
          "ZELVO_ADDITIONAL_CONFIG_FILES", "NPM_CONFIG_PREFIX", "npm_config_prefix", "XAI_API_KEY", "XAI_HOST"}) {
      // The override lasts as long as its object, so each one is kept in a member for the whole
      // test. Holding it by pointer means that growth of the vector never moves an override.
      unset_.push_back(std::make_unique<platform::ScopedEnv>(key, std::nullopt));
    }
  }

  fs::path config_dir() const { return dir_.path() / "config"; }
  // Replaces the whole file, so keys from an earlier call in the same test are gone. config_
  // already exists by then and has to pick up the new text on its next read.
  void write_config(std::string_view yaml) { dir_.write("config/config.yaml", yaml); }
  // The path is relative to the configuration directory, and missing parent folders are created,
  // as with databricks/oauth/a/b.json.
  void write_file(const fs::path& relative, std::string_view text) { dir_.write(("config" / relative).string(), text); }
  // A failed ASSERT in a helper returns from the helper only. The test goes on, with the failure
  // recorded.
  void set_secret(const char* key, const char* value) { ASSERT_TRUE(config_->set_secret(key, std::string(value))); }

  // Registers the kinds on the first call and returns a copy of the entry. An unknown id records a
  // failure and yields a default entry, so configured() and identity(), which call through the
  // entry's members, need a registered id.
  ProviderRegistryEntry entry(std::string_view id) {
    if (!registered_) {
      register_builtin_providers(registry_, *config_);
      registered_ = true;
    }
    auto e = registry_.entry(id);
    EXPECT_TRUE(e.has_value()) << id;
    return e ? *e : ProviderRegistryEntry{};
  }
  // Runs the check anew on every call and keeps no result, which is why a test can ask the same id
  // before and after a change.
  bool configured(std::string_view id) { return (*entry(id).configured_check)(); }
  // The error side carries a message, for example when the program of an agent kind cannot be
  // found.
  std::expected<InventoryIdentityInputs, std::string> identity(std::string_view id) {
    return (*entry(id).identity_resolver)();
  }

  // Declaration order matters from here on: root_ and config_ take their paths from dir_, so dir_
  // must be built first. Destruction runs the other way, so the folder outlives everything that
  // points into it.
  zelvo_testing::TempDir dir_;
  platform::ScopedEnv root_{"ZELVO_PATH_ROOT", dir_.path().string()};
  // Declared ahead of config_, so it is in force when the store is built.
  platform::ScopedEnv keyring_{"ZELVO_DISABLE_KEYRING", "1"};
  std::vector<std::unique_ptr<platform::ScopedEnv>> unset_;
  // Settings and secrets live in two files of the same folder, which lets a test put a value in
  // one and show that it is not read from the other.
  std::unique_ptr<Config> config_ = std::make_unique<Config>(
      std::vector<fs::path>{config_dir() / "config.yaml"}, SecretStore::file(config_dir() / "secrets.yaml"), nullptr,
      config_dir() / "secrets.yaml");
  // Declared after config_ and so destroyed before it: the registered callables are built from
  // *config_ and must not outlive it.
  ProviderRegistry registry_{ProviderTlsConfig{}};
  bool registered_ = false;
};

// One expected row of the table below. The three flags are positional: {false, true, true} for
// claude-code means no refresh, uses the working directory, manages its own context.
struct Kind {
  const char* id;
  const char* display_name;
  ProviderType type;
  bool supports_refresh, uses_working_dir, manages_own_context;
};

}  // namespace

// Compares each registered entry with a table row found by id, then checks the registry as a
// whole, so that a kind added without a row is noticed too.
TEST_F(BuiltinKinds, RegistersTheThirtySixKindsWithTheirTypesAndFlags) {
  using T = ProviderType;
  // A new kind needs a row here and a higher total in the size checks below. If it is Preferred,
  // the count of 16 rises as well.
  const Kind kinds[] = {
      {"amp-acp", "Amp", T::Builtin, false, true, true},
      {"anthropic", "Anthropic", T::Preferred, true, false, false},
      {"avian", "Avian", T::Builtin, false, false, false},
      {"azure_openai", "Azure OpenAI", T::Builtin, false, false, false},
      {"azure_foundry", "Azure AI Foundry", T::Preferred, true, false, false},
      {"aws_bedrock", "Amazon Bedrock", T::Builtin, false, false, false},
      {"local", "Local Inference", T::Builtin, false, false, false},
      {"chatgpt_codex", "ChatGPT Codex", T::Preferred, false, false, false},
      {"claude-acp", "Claude Code ACP", T::Builtin, true, true, true},
      {"claude-code", "Claude Code CLI", T::Preferred, false, true, true},
      {"codex-acp", "Codex ACP", T::Builtin, true, true, true},
      {"copilot-acp", "GitHub Copilot CLI (ACP)", T::Builtin, true, true, true},
      {"codex", "OpenAI Codex CLI", T::Preferred, false, true, false},
      {"cursor-agent", "Cursor Agent", T::Builtin, true, false, false},
      {"databricks", "Databricks", T::Preferred, true, false, false},
      {"databricks_v2", "Databricks AI Gateway", T::Builtin, true, false, false},
      {"gcp_vertex_ai", "GCP Vertex AI", T::Builtin, true, false, false},
      {"gemini-cli", "Gemini CLI", T::Builtin, false, true, true},
      {"gemini_oauth", "Gemini", T::Builtin, false, false, false},
      {"github_copilot", "GitHub Copilot", T::Builtin, true, false, false},
      {"gondola", "Gondola", T::Builtin, false, false, false},
      {"google", "Google Gemini (API Key)", T::Preferred, true, false, false},
      {"huggingface", "Hugging Face", T::Preferred, false, false, false},
      {"kimi_code", "Kimi Code", T::Preferred, true, false, false},
      {"litellm", "LiteLLM", T::Builtin, true, false, false},
      {"nano-gpt", "NanoGPT", T::Preferred, true, false, false},
      {"muse_code", "Meta Muse Code", T::Preferred, true, false, false},
      {"ollama", "Ollama", T::Preferred, true, false, false},
      {"openai", "OpenAI", T::Preferred, true, false, false},
      {"openrouter", "OpenRouter", T::Preferred, true, false, false},
      {"pi-acp", "Pi", T::Builtin, true, true, true},
      {"sagemaker_tgi", "Amazon SageMaker TGI", T::Builtin, false, false, false},
      {"snowflake", "Snowflake", T::Builtin, false, false, false},
      {"tetrate", "Tetrate Agent Router Service", T::Preferred, true, false, false},
      {"xai", "xAI", T::Builtin, true, false, false},
      {"xai_oauth", "xAI (SuperGrok Subscription)", T::Preferred, true, false, false},
  };
  ASSERT_EQ(std::size(kinds), 36u);
  int preferred = 0;
  for (const auto& k : kinds) {
    // Names the row in every failure message of this pass, since the expectations themselves do
    // not say which kind they are about.
    SCOPED_TRACE(k.id);
    auto e = entry(k.id);
    EXPECT_EQ(e.metadata.name, k.id);
    EXPECT_EQ(e.metadata.display_name, k.display_name);
    EXPECT_EQ(e.provider_type, k.type);
    EXPECT_EQ(e.supports_refresh, k.supports_refresh);
    EXPECT_EQ(e.uses_working_dir, k.uses_working_dir);
    EXPECT_EQ(e.manages_own_context, k.manages_own_context);
    EXPECT_FALSE(e.toolshim);
    EXPECT_FALSE(e.catalog_provider_id);
    // The entry carries no clean-up hook even for kinds that have one, such as kimi_code. Those
    // come from builtin_cleanup_hooks(), tested further down.
    EXPECT_FALSE(e.cleanup_hook);
    EXPECT_TRUE(e.tls.has_value());
    EXPECT_TRUE(e.constructor && e.identity_resolver && e.configured_check);
    // The marker only asks for the key-based resolver. It must have been exchanged for a real one
    // by the time the kind is registered.
    EXPECT_NE(e.identity_resolver, default_identity_marker());
    // The comparison adds 1 for a Preferred row and 0 for a Builtin one.
    preferred += k.type == T::Preferred;
  }
  EXPECT_EQ(preferred, 16);
  // The loop above proves that the 36 rows are present. The list size proves that nothing else is,
  // and the set of names that no two entries share an id.
  auto listed = registry_.list_metadata();
  EXPECT_EQ(listed.size(), 36u);
  std::set<std::string> ids;
  for (const auto& [m, type] : listed) ids.insert(m.name);
  EXPECT_EQ(ids.size(), 36u);
  // Registering again replaces each kind rather than adding a second.
  register_builtin_providers(registry_, *config_);
  EXPECT_EQ(registry_.list_metadata().size(), 36u);
}

// Works mostly on the metadata functions themselves, which need no registry. Only the two lookups
// by id near the end cause a registration.
TEST_F(BuiltinKinds, SignInCommandLineAndAgentKindsDeclareTheirKeysSetupAndDeprecation) {
  auto copilot = github_copilot_metadata();
  // An ASSERT, because the lines below index into the keys and a shorter list would be read out of
  // bounds.
  ASSERT_EQ(copilot.config_keys.size(), 4u);
  EXPECT_TRUE(copilot.config_keys[0].oauth_flow && copilot.config_keys[0].device_code_flow);
  // Required and primary are separate flags: this key is required and secret, yet not primary.
  EXPECT_TRUE(copilot.config_keys[0].required && copilot.config_keys[0].secret && !copilot.config_keys[0].primary);
  EXPECT_FALSE(copilot.config_keys[1].default_value);
  EXPECT_EQ(copilot.setup->setup_method, ProviderSetupMethod::OauthDeviceCode);
  EXPECT_EQ(copilot.setup->native_connect_query, "GitHub Copilot");
  EXPECT_EQ(copilot.known_models.size(), 20u);

  auto codex_sub = chatgpt_codex_metadata();
  EXPECT_EQ(codex_sub.setup->setup_method, ProviderSetupMethod::OauthDeviceCode);
  EXPECT_TRUE(codex_sub.config_keys[0].oauth_flow);
  // The setup method and the flags on the key are set independently. Here the method is the device
  // code one while the key itself only carries oauth_flow, unlike the Copilot key above, which has
  // both flags.
  EXPECT_FALSE(codex_sub.config_keys[0].device_code_flow);
  EXPECT_TRUE(codex_sub.setup->setup_capabilities.auth);

  // The subscription kind lists the API-key kind's models.
  EXPECT_EQ(xai_oauth_metadata().known_models, xai_metadata().known_models);
  EXPECT_EQ(xai_oauth_metadata().setup->native_connect_query, "xAI Grok");

  // For this kind the deprecation shows only in the description text. deprecated() stays false and
  // the kind has no setup entry, whereas the three kinds below name a replacement id.
  EXPECT_FALSE(gemini_oauth_metadata().deprecated());
  EXPECT_TRUE(gemini_oauth_metadata().description.starts_with("[Deprecated:"));
  EXPECT_FALSE(gemini_oauth_metadata().setup);
  EXPECT_EQ(gemini_cli_metadata().replacement(), "gemini_oauth");
  EXPECT_EQ(claude_code_metadata().replacement(), "claude-acp");
  EXPECT_EQ(codex_metadata().replacement(), "codex-acp");
  // The metadata is a temporary, so the key has to be copied out of it. A reference would dangle
  // after this line. at() throws if there is no second key.
  auto skip = codex_metadata().config_keys.at(1);
  EXPECT_EQ(skip.name, "CODEX_SKIP_GIT_CHECK");
  EXPECT_TRUE(!skip.required && skip.primary && skip.default_value == "false");
  EXPECT_EQ(kimi_code_metadata().setup_steps.size(), 3u);
  EXPECT_TRUE(kimi_code_metadata().config_keys[0].device_code_flow);

  auto cursor = cursor_agent_metadata();
  EXPECT_EQ(cursor.setup->category, zelvo_providers::ProviderSetupCategory::Agent);
  EXPECT_EQ(cursor.setup->binary_name, "cursor-agent");
  EXPECT_FALSE(cursor.setup->acp);
  EXPECT_EQ(cursor.setup->docs_url, cursor.model_doc_link);

  // What differs between the agent kinds goes in the rows, and what they share is checked in the
  // loop. The binary is not always the id: claude-acp runs claude-agent-acp and copilot-acp runs
  // copilot.
  struct Acp {
    zelvo_providers::ProviderMetadata m;
    const char* binary;
    std::size_t steps;
    zelvo_providers::ProviderSetupCapabilities caps;
    bool only_when_installed;
  } acp[] = {
      {claude_acp_metadata(), "claude-agent-acp", 2, {true, true, true}, false},
      {copilot_acp_metadata(), "copilot", 2, {true, true, false}, false},
      {pi_acp_metadata(), "pi-acp", 2, {false, false, false}, true},
      {amp_acp_metadata(), "amp-acp", 3, {true, true, true}, false},
      {codex_acp_metadata(), "codex-acp", 4, {true, true, true}, false},
  };
  for (const auto& a : acp) {
    SCOPED_TRACE(a.m.name);
    // Agent kinds publish neither models nor keys. The default model is the fixed word "current",
    // so code that expects the default to appear in known_models must allow for these kinds.
    EXPECT_TRUE(a.m.known_models.empty());
    EXPECT_TRUE(a.m.config_keys.empty());
    EXPECT_EQ(a.m.default_model, "current");
    EXPECT_EQ(a.m.setup_steps.size(), a.steps);
    EXPECT_TRUE(a.m.setup->acp);
    EXPECT_EQ(a.m.setup->binary_name, a.binary);
    EXPECT_EQ(a.m.setup->setup_method, ProviderSetupMethod::CliAuth);
    EXPECT_EQ(a.m.setup->setup_capabilities, a.caps);
    EXPECT_EQ(a.m.setup->show_only_when_installed, a.only_when_installed);
    // The id itself has to be the first alias, so the order of that list matters.
    EXPECT_EQ(a.m.setup->aliases.front(), a.m.name);
  }
  // For pi-acp the setup page and the model page differ, while cursor-agent above uses one link
  // for both.
  EXPECT_NE(pi_acp_metadata().setup->docs_url, pi_acp_metadata().model_doc_link);
  // Aliases are not ids: each id still finds its own kind.
  EXPECT_EQ(entry("codex").metadata.display_name, "OpenAI Codex CLI");
  EXPECT_EQ(entry("github_copilot").metadata.display_name, "GitHub Copilot");

  auto muse = muse_code_metadata();
  EXPECT_EQ(muse.setup->native_connect_query, "Meta Muse Code");
  EXPECT_EQ(muse.config_keys[3].default_value, "4827093316580271");
}

// Covers the general rule for kinds without a check of their own: every required key that has no
// default must have a value. Asking about avian before and after storing its key also shows that
// the check reads the store when it is called.
TEST_F(BuiltinKinds, KeyBasedChecksCountRequiredKeysWithoutDefaults) {
  // avian: its key is the only required key without a default; no refresh.
  EXPECT_FALSE(configured("avian"));
  set_secret("AVIAN_API_KEY", "k");
  EXPECT_TRUE(configured("avian"));
  EXPECT_FALSE(entry("avian").supports_refresh);
  // cursor-agent's one key has a default: configured as it is, and refreshable.
  EXPECT_TRUE(configured("cursor-agent"));
  EXPECT_TRUE(entry("cursor-agent").supports_refresh);
  // A secret key is read from the secret store, never from the settings.
  write_config("HF_TOKEN: hf-in-settings\n");
  // Tests the rule directly on the kind's keys instead of going through the registered check. The
  // token is present in config.yaml, but as a secret key it does not count there.
  EXPECT_FALSE(provider_keys_configured(huggingface_metadata().config_keys, *config_));
}

// Goes through kinds whose rule is more than "all required keys are set". Each override sits in
// its own block, so it has ended before the next condition is tried alone.
TEST_F(BuiltinKinds, KindsOwnChecksReadTheirKeys) {
  EXPECT_FALSE(configured("litellm"));
  {
    platform::ScopedEnv host("LITELLM_HOST", "http://localhost:4000");
    EXPECT_TRUE(configured("litellm"));
  }
  // The host override ended with the block above, so the key alone must be enough here.
  set_secret("LITELLM_API_KEY", "k");
  EXPECT_TRUE(configured("litellm"));

  EXPECT_FALSE(configured("openrouter"));
  set_secret("OPENROUTER_API_KEY", "k");
  EXPECT_TRUE(configured("openrouter"));

  // OpenAI: a host of its own needs no key; the public host does.
  EXPECT_FALSE(configured("openai"));
  {
    // Naming the public host explicitly gives the same answer as leaving the host unset: without a
    // key the kind is not configured.
    platform::ScopedEnv host("OPENAI_HOST", "https://api.openai.com");
    EXPECT_FALSE(configured("openai"));
  }
  {
    platform::ScopedEnv host("OPENAI_HOST", "http://127.0.0.1:8080");
    EXPECT_TRUE(configured("openai"));
  }
  // No host is set any more, so this is the public host again, now with a key.
  set_secret("OPENAI_API_KEY", "sk");
  EXPECT_TRUE(configured("openai"));

  EXPECT_FALSE(configured("ollama"));
  // The host may come from config.yaml as well as from the environment. The litellm case above
  // uses the environment.
  write_config("OLLAMA_HOST: http://10.0.0.1:11434\n");
  EXPECT_TRUE(configured("ollama"));

  // Azure AI Foundry: a plain model endpoint also needs a model, a resource endpoint does not.
  EXPECT_FALSE(configured("azure_foundry"));
  {
    // Both overrides share this block: the endpoint alone is refused, and adding the model while
    // the endpoint is still set turns the answer round.
    platform::ScopedEnv endpoint("AZURE_FOUNDRY_ENDPOINT", "https://phi.eastus.models.ai.azure.com");
    EXPECT_FALSE(configured("azure_foundry"));
    platform::ScopedEnv model("AZURE_FOUNDRY_MODEL", "Phi-4");
    EXPECT_TRUE(configured("azure_foundry"));
  }
  {
    // The model override ended with the previous block, so this endpoint passes without one.
    platform::ScopedEnv endpoint("AZURE_FOUNDRY_ENDPOINT", "https://res.services.ai.azure.com");
    EXPECT_TRUE(configured("azure_foundry"));
  }
}

// Takes each kind through the same four states of its token file: absent, not JSON, JSON without
// an access token, and complete. Only the last counts as signed in.
TEST_F(BuiltinKinds, SignInChecksNeedAReadableStoredToken) {
  // Paths are relative to the configuration directory. Neither the folder nor the file name
  // follows from the id: kimi_code keeps its token in kimicode/token.json, xai_oauth in
  // xai_oauth/tokens.json.
  const std::pair<const char*, const char*> kinds[] = {
      {"kimi_code", "kimicode/token.json"},       {"xai_oauth", "xai_oauth/tokens.json"},
      {"gemini_oauth", "gemini_oauth/tokens.json"}, {"muse_code", "muse_code/token.json"},
      {"chatgpt_codex", "chatgpt_codex/tokens.json"}};
  for (const auto& [id, file] : kinds) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(configured(id));
    write_file(file, "{not json");
    EXPECT_FALSE(configured(id));
    // This parses, so it shows that the check looks at the fields: a refresh token without an
    // access token is not enough.
    write_file(file, R"({"refresh_token":"r"})");
    EXPECT_FALSE(configured(id));
    write_file(file, R"({"access_token":"a","refresh_token":"r","expires_at":"2030-01-01T00:00:00Z"})");
    EXPECT_TRUE(configured(id));
  }
  EXPECT_FALSE(entry("chatgpt_codex").supports_refresh);
  EXPECT_TRUE(entry("kimi_code").supports_refresh);

  // This kind is also satisfied by a token in the secret store, with no sign-in file written.
  EXPECT_FALSE(configured("huggingface"));
  set_secret("HF_TOKEN", "hf");
  EXPECT_TRUE(configured("huggingface"));
}

// Follows the split between public inputs, such as hosts and paths, and secret inputs, such as
// keys. Nothing is set at first, so the first result shows which defaults a kind's own resolver
// fills in.
TEST_F(BuiltinKinds, OwnResolversReadHostsWithTheirDefaultsAndKeepSecretsApart) {
  auto openai = identity("openai");
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->provider_family, "openai");
  EXPECT_EQ(openai->public_inputs,
            (std::map<std::string, std::string>{{"base_path", "v1/chat/completions"}, {"host", "https://api.openai.com"}}));
  EXPECT_TRUE(openai->secret_inputs.empty());
  set_secret("OPENAI_API_KEY", "sk-1");
  // Declared at test level, so the organization stays set until the test ends.
  platform::ScopedEnv org("OPENAI_ORGANIZATION", "org");
  openai = identity("openai");
  EXPECT_EQ(openai->public_inputs.at("organization"), "org");
  // OpenAI's own resolver files the key as "api_key". The key-based kinds further down use the
  // name of the variable instead, as with XAI_API_KEY.
  EXPECT_EQ(openai->secret_inputs, (std::map<std::string, std::string>{{"api_key", "sk-1"}}));

  write_config("ANTHROPIC_CUSTOM_HEADERS:\n  x-b: two\n  X-A: one\n");
  auto anthropic = identity("anthropic");
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->public_inputs.at("host"), "https://api.anthropic.com");
  // The headers become one JSON text with sorted names, so the order in the file does not change
  // the identity. Sorting is by byte, which puts "X-A" before "x-b" although the file lists them
  // the other way round. They count as secret here, while declared definitions put theirs among
  // the public inputs.
  EXPECT_EQ(anthropic->secret_inputs.at("headers"), R"({"X-A":"one","x-b":"two"})");

  EXPECT_EQ(identity("ollama")->public_inputs.at("host"), "http://localhost:11434");
  EXPECT_EQ(identity("google")->public_inputs.at("host"), "https://generativelanguage.googleapis.com");

  // Key-based kinds: each set key under its own name, the family is the id.
  set_secret("XAI_API_KEY", "xk");
  auto xai = identity("xai");
  ASSERT_TRUE(xai);
  EXPECT_EQ(xai->provider_family, "xai");
  // Host settings without a value are left out instead of being filled with a default, in contrast
  // to the openai result above.
  EXPECT_TRUE(xai->public_inputs.empty());
  EXPECT_EQ(xai->secret_inputs, (std::map<std::string, std::string>{{"XAI_API_KEY", "xk"}}));

  // The Hugging Face resolver builds its keys afresh and reads the process-wide store.
  platform::ScopedEnv hf("HF_HOST", "https://router.example.com/v1");
  auto huggingface = identity("huggingface");
  ASSERT_TRUE(huggingface);
  EXPECT_EQ(huggingface->public_inputs.at("HF_HOST"), "https://router.example.com/v1");
}

// These kinds have no keys, so finding their program is the whole condition. The test asks first
// without the program and then with it, without registering again.
TEST_F(BuiltinKinds, AgentKindsAreConfiguredOnlyWhileTheirProgramIsFound) {
  EXPECT_FALSE(configured("claude-acp"));
  auto missing = identity("claude-acp");
  ASSERT_FALSE(missing);
  // The message names the program that was looked for, not the id of the kind.
  EXPECT_NE(missing.error().find("claude-agent-acp"), std::string::npos);

  auto bin = dir_.path() / "bin";
  fs::create_directories(bin);
  auto program = bin / "claude-agent-acp";
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before its permissions change.
  std::ofstream(program) << "#!/bin/sh\n";
  // On POSIX a file written through a stream has no execute permission. owner_all adds it, which
  // makes this a runnable program.
  fs::permissions(program, fs::perms::owner_all);
  // The search folders are a YAML list in the settings. The fixture has unset the variable of the
  // same name, so this list is the one that applies.
  write_config("ZELVO_SEARCH_PATHS:\n  - " + bin.string() + "\n");
  EXPECT_TRUE(configured("claude-acp"));
  auto found = identity("claude-acp");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->provider_id, "claude-acp");
  EXPECT_EQ(found->provider_family, "claude-acp");
  // The identity holds the full path of the program found, so the same agent in another folder has
  // a different identity.
  EXPECT_EQ(found->public_inputs, (std::map<std::string, std::string>{{"command", program.string()}}));
  EXPECT_TRUE(found->secret_inputs.empty());
  // Another kind's program is still missing.
  EXPECT_FALSE(configured("amp-acp"));
}

// resolve_inventory_support has three cases: no support given, the default support with its
// marker, and a kind's own callables. The first two end with key-based callables built from the
// metadata and differ in whether refresh is supported.
TEST_F(BuiltinKinds, InventorySupportFallsBackToTheKeyBasedCallables) {
  auto metadata = huggingface_metadata();
  auto none = resolve_inventory_support(metadata, std::nullopt, *config_);
  EXPECT_FALSE(none.supports_refresh);
  EXPECT_NE(none.identity_resolver, default_identity_marker());
  // The key-based resolver takes the id of the kind as its family.
  EXPECT_EQ((*none.identity_resolver)()->provider_family, "huggingface");

  // The default support turns refresh on and carries the marker, which must not survive the call.
  auto marker = resolve_inventory_support(metadata, default_inventory_support(), *config_);
  EXPECT_TRUE(marker.supports_refresh);
  EXPECT_NE(marker.identity_resolver, default_identity_marker());
  EXPECT_FALSE((*marker.configured_check)());
  set_secret("HF_TOKEN", "hf");
  EXPECT_TRUE((*marker.configured_check)());

  // A kind's own callables are kept as they are.
  auto own = openai_inventory_support(*config_);
  // The metadata is empty on purpose: with callables supplied, nothing has to be built from it.
  // Comparing the handles shows that they are passed through, not wrapped.
  auto kept = resolve_inventory_support(zelvo_providers::ProviderMetadata{}, own, *config_);
  EXPECT_EQ(kept.identity_resolver, own.identity_resolver);
  EXPECT_EQ(kept.configured_check, own.configured_check);
}

// Such a kind is still registered, with metadata and checks, and fails only when a provider is
// asked for. The message starts with the display name, so id claude-acp gives "Claude Code ACP
// provider is not available in this build". A probe fails in the same way.
TEST_F(BuiltinKinds, KindsWithoutAProviderInThisBuildFailAtCreation) {
  auto e = entry("snowflake");
  auto created = zelvo_testing::run_async(registry_entry_create(e, {}));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Snowflake provider is not available in this build");
  auto probe = zelvo_testing::run_async(registry_entry_create_probe(entry("claude-acp"), {}));
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "Claude Code ACP provider is not available in this build");
}

// --- identity inputs ---------------------------------------------------------------------------------

TEST_F(BuiltinKinds, ConfiguredValuesBecomeTextByTheirKind) {
  // One key per YAML kind. Empty text, null and a missing key all come back as no value. Text is
  // returned as it is, without quotes, and the rest as JSON text, so the list [1, two] becomes
  // [1,"two"].
  write_config("A_TEXT: hello\nA_EMPTY: ''\nA_NULL: null\nA_NUMBER: 8080\nA_BOOL: true\nA_LIST: [1, two]\n");
  EXPECT_EQ(config_param_text(*config_, "A_TEXT"), "hello");
  EXPECT_EQ(config_param_text(*config_, "A_EMPTY"), std::nullopt);
  EXPECT_EQ(config_param_text(*config_, "A_NULL"), std::nullopt);
  EXPECT_EQ(config_param_text(*config_, "A_MISSING"), std::nullopt);
  EXPECT_EQ(config_param_text(*config_, "A_NUMBER"), "8080");
  EXPECT_EQ(config_param_text(*config_, "A_BOOL"), "true");
  EXPECT_EQ(config_param_text(*config_, "A_LIST"), R"([1,"two"])");

  using zelvo_providers::config_key_new;
  // Three keys for three outcomes: a secret that is not set yet, a plain setting with the value
  // 8080, and a setting that is unset but has the default "d".
  std::vector<zelvo_providers::ProviderConfigKey> keys{config_key_new("EXAMPLE_API_KEY", true, true, std::nullopt, true),
                                                       config_key_new("A_NUMBER", false, false, std::nullopt, false),
                                                       config_key_new("A_MISSING", false, false, "d", false)};
  auto inputs = identity_inputs_from_keys("example", "fam", keys, *config_);
  EXPECT_EQ(inputs.provider_id, "example");
  EXPECT_EQ(inputs.provider_family, "fam");
  // A_MISSING is absent although it has a default: only values that are really set go into the
  // identity. The unset secret is left out too.
  EXPECT_EQ(inputs.public_inputs, (std::map<std::string, std::string>{{"A_NUMBER", "8080"}}));
  // An empty secret counts as unset.
  set_secret("EXAMPLE_API_KEY", "");
  EXPECT_TRUE(identity_inputs_from_keys("example", "example", keys, *config_).secret_inputs.empty());
  write_config("");
  // With nothing set the resolver still succeeds, with empty inputs. It does not report an error,
  // and it uses the id as the family.
  auto empty = (*key_based_identity_resolver("example", keys, *config_))();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->public_inputs.empty() && empty->secret_inputs.empty());
  EXPECT_EQ(empty->provider_family, "example");
}

// Starts from a small definition to see what is written in any case, then changes the secret, the
// environment and the optional fields one after the other.
TEST_F(BuiltinKinds, DeclaredDefinitionsAreIdentifiedByEndpointFlagsAndKey) {
  zelvo_providers::DeclarativeProviderConfig d;
  d.name = "custom_example";
  d.engine = zelvo_providers::ProviderEngine::Anthropic;
  d.api_key_env = "EXAMPLE_API_KEY";
  d.base_url = "https://api.example.com/v1";
  auto first = declarative_identity_inputs(d, *config_);
  ASSERT_TRUE(first);
  // With no catalog id the family comes from the engine. Once catalog_provider_id is set further
  // down, the family is "zai" although the engine is the same.
  EXPECT_EQ(first->provider_family, "anthropic");
  // The whole map is compared, so it also shows that optional fields without a value, such as
  // base_path and headers, leave no entry. Flags are written as the text "false".
  EXPECT_EQ(first->public_inputs,
            (std::map<std::string, std::string>{{"base_url", "https://api.example.com/v1"},
                                                {"model_filter", "v1"},
                                                {"skip_canonical_filtering", "false"},
                                                {"toolshim", "false"}}));
  EXPECT_TRUE(first->secret_inputs.empty());

  set_secret("EXAMPLE_API_KEY", "one");
  auto keyed = declarative_identity_inputs(d, *config_);
  set_secret("EXAMPLE_API_KEY", "two");
  auto rekeyed = declarative_identity_inputs(d, *config_);
  // A new key must change the identity only on the secret side. The public inputs stay equal, so
  // they can be compared without involving the key.
  EXPECT_EQ(keyed->public_inputs, rekeyed->public_inputs);
  EXPECT_NE(keyed->secret_inputs, rekeyed->secret_inputs);
  EXPECT_EQ(rekeyed->secret_inputs.at("EXAMPLE_API_KEY"), "two");

  {
    // The flag is not part of the definition. It is read from the environment on each call.
    platform::ScopedEnv toolshim("ZELVO_TOOLSHIM", "true");
    EXPECT_EQ(declarative_identity_inputs(d, *config_)->public_inputs.at("toolshim"), "true");
  }

  d.catalog_provider_id = "zai";
  // Set to false rather than left unset: a field that has a value is written even when that value
  // is false.
  d.dynamic_models = false;
  d.base_path = "v4/chat";
  d.headers = std::map<std::string, std::string>{{"x-b", "2"}, {"X-A", "1"}};
  d.session_id_header_override = "x-session";
  // Creates two default models. Only their names are filled in, and only the names reach the
  // identity.
  d.models.resize(2);
  d.models[0].name = "m1";
  d.models[1].name = "m2";
  d.auth = zelvo_providers::AuthConfig{"get-token", {"--json", "a b"}};
  auto full = declarative_identity_inputs(d, *config_);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->provider_family, "zai");
  EXPECT_EQ(full->public_inputs.at("catalog_provider_id"), "zai");
  EXPECT_EQ(full->public_inputs.at("dynamic_models"), "false");
  EXPECT_EQ(full->public_inputs.at("base_path"), "v4/chat");
  EXPECT_EQ(full->public_inputs.at("models"), R"(["m1","m2"])");
  EXPECT_EQ(full->public_inputs.at("headers"), R"({"X-A":"1","x-b":"2"})");
  EXPECT_EQ(full->public_inputs.at("session_id_header_override"), "x-session");
  // An auth command without a folder: its command and arguments only.
  EXPECT_EQ(full->secret_inputs.at("auth_command"), "get-token");
  // Written as a JSON array, which keeps "a b" one argument. Joined with spaces it would look like
  // two.
  EXPECT_EQ(full->secret_inputs.at("auth_args"), R"(["--json","a b"])");
  EXPECT_FALSE(full->secret_inputs.contains("auth_cwd"));

  // A header text that is not valid UTF-8 cannot be written.
  d.headers = std::map<std::string, std::string>{{"x", "\xff"}};
  // The failure comes back as the error side of the result and is not thrown to the caller.
  EXPECT_FALSE(declarative_identity_inputs(d, *config_));
}

// --- clean-up routines -------------------------------------------------------------------------------

TEST_F(BuiltinKinds, CleanupRoutinesRemoveEachKindsSignInState) {
  // The ids are compared as a list, so their order is checked as well as which kinds have a
  // routine.
  auto hooks = builtin_cleanup_hooks();
  std::vector<std::string> ids;
  for (const auto& [id, hook] : hooks) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"github_copilot", "databricks", "databricks_v2", "kimi_code", "muse_code",
                                           "chatgpt_codex", "gemini_oauth", "xai_oauth", "huggingface"}));
  // Finds the routine by id and runs it to completion. An unknown id gives an error instead of a
  // quiet success, so a misspelt id fails the test.
  auto run = [&](std::string_view id) {
    for (const auto& [hook_id, hook] : hooks) {
      if (hook_id == id) return zelvo_testing::run_async((*hook)());
    }
    return std::expected<void, std::string>(std::unexpected(std::string("no hook")));
  };

  // Nothing stored: every routine succeeds.
  for (const auto& id : ids) EXPECT_TRUE(run(id)) << id;

  // The two databricks kinds are not in this table because their routine removes a folder, which
  // is checked separately below.
  const std::pair<const char*, const char*> files[] = {
      {"github_copilot", "githubcopilot/info.json"}, {"kimi_code", "kimicode/token.json"},
      {"muse_code", "muse_code/token.json"},        {"chatgpt_codex", "chatgpt_codex/tokens.json"},
      {"gemini_oauth", "gemini_oauth/tokens.json"}, {"xai_oauth", "xai_oauth/tokens.json"},
      {"huggingface", "huggingface/oauth/tokens.json"}};
  // Shares a folder with the kimi_code token. It must survive, so the routine may delete the token
  // file but not the folder.
  write_file("kimicode/device_id", "keep");
  for (const auto& [id, file] : files) {
    // An empty object holds no token, yet the file must go: removal does not depend on usable
    // content.
    write_file(file, "{}");
    EXPECT_TRUE(run(id)) << id;
    EXPECT_FALSE(fs::exists(config_dir() / file)) << id;
  }
  EXPECT_TRUE(fs::exists(config_dir() / "kimicode/device_id"));

  write_file("databricks/oauth/a/b.json", "{}");
  write_file("databricks/keep.json", "{}");
  // Run for databricks_v2, but the folder is named databricks. The nested oauth folder goes as a
  // whole and the file beside it stays.
  EXPECT_TRUE(run("databricks_v2"));
  EXPECT_FALSE(fs::exists(config_dir() / "databricks/oauth"));
  EXPECT_TRUE(fs::exists(config_dir() / "databricks/keep.json"));

  // Another Copilot host keeps its token in a folder of its own.
  write_file("githubcopilot/ghe.example.com/info.json", "{}");
  write_file("githubcopilot/info.json", "{}");
  {
    platform::ScopedEnv host("GITHUB_COPILOT_HOST", "https://ghe.example.com");
    EXPECT_TRUE(run("github_copilot"));
  }
  // The folder name is the host part of the address, without the scheme. Only that folder goes,
  // and the token of the default host stays.
  EXPECT_FALSE(fs::exists(config_dir() / "githubcopilot/ghe.example.com"));
  EXPECT_TRUE(fs::exists(config_dir() / "githubcopilot/info.json"));
  {
    // A host that is no plain name touches nothing.
    platform::ScopedEnv host("GITHUB_COPILOT_HOST", "https://../");
    // Used as a folder name, ".." would point above the githubcopilot folder. The routine still
    // reports success, and the default host's token is untouched.
    EXPECT_TRUE(run("github_copilot"));
  }
  EXPECT_TRUE(fs::exists(config_dir() / "githubcopilot/info.json"));

  // A token path that cannot be removed: an error for the Hugging Face routine, none for xAI.
  fs::create_directories(config_dir() / "huggingface/oauth/tokens.json/inner");
  // A directory with something in it now stands where the token file belongs, and a plain file
  // removal fails on that.
  write_file("huggingface/oauth/tokens.json/inner/x", "x");
  EXPECT_FALSE(run("huggingface"));
  fs::create_directories(config_dir() / "xai_oauth/tokens.json/inner");
  write_file("xai_oauth/tokens.json/inner/x", "x");
  // The same obstacle as above, but this routine reports success, so its result does not prove
  // that the path is gone.
  EXPECT_TRUE(run("xai_oauth"));
}

TEST_F(BuiltinKinds, KindsWithAProviderInThisBuildCreateIt) {
  // The OpenRouter provider reads the process-wide store, which looks at the environment first.
  {
    platform::ScopedEnv key("OPENROUTER_API_KEY", "sk-or-test");
    auto e = entry("openrouter");
    auto made = zelvo_testing::run_async(registry_entry_create(e, {}));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->name(), "openrouter");
    // Every creation makes a new provider; a probe and a directory make the same kind.
    auto again = zelvo_testing::run_async(registry_entry_create_in_dir(e, {}, dir_.path()));
    ASSERT_TRUE(again);
    // Both providers are still alive here, so different addresses prove that they are different
    // objects.
    EXPECT_NE(again->get(), made->get());
    auto probe = zelvo_testing::run_async(registry_entry_create_probe(e, {}));
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)->name(), "openrouter");
  }
  {
    platform::ScopedEnv key("OPENAI_API_KEY", "sk-test");
    auto made = zelvo_testing::run_async(registry_entry_create(entry("openai"), {}));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->name(), "openai");
  }
  // Both key overrides have ended. A key kept in the process-wide store would make the creation
  // below succeed, so the rest is skipped in that case. The checks above have already counted.
  if (Config::global().get_secret<std::string>("OPENROUTER_API_KEY")) GTEST_SKIP() << "a key is stored for real";
  auto missing = zelvo_testing::run_async(registry_entry_create(entry("openrouter"), {}));
  ASSERT_FALSE(missing);
  // The key used earlier in this test must not turn up in the error text.
  EXPECT_EQ(missing.error().find("sk-or-test"), std::string::npos);
}
