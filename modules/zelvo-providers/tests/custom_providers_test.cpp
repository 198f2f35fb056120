/*
 * Tests the life of custom provider definitions: making an id, storing the key, writing the JSON
 * file, reading it back, updating it and removing it. The fixture joins a temporary configuration
 * directory, a file-based secret store and one built-in definition, and the CustomProviderFiles
 * object under test works on all three. Definitions go to one file per id, while keys go to the
 * secret store under a variable name that the definition records. The last tests cover the loader,
 * which reads a whole folder at once and, unlike listing by id, accepts odd file names.
 */
#include "zelvo-providers/declarative/custom_providers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/environment.hpp"
#include "testing/hostile_files.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/config/config.hpp"

namespace zelvo_providers {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using zelvo::config::Config;
using zelvo_provider_types::ModelInfo;
using zelvo::config::SecretStore;
using zelvo_testing::TempDir;

// Each test has its own configuration directory and a secrets.yaml store; the variables that
// would steer the store elsewhere are unset.
class CustomProviders : public ::testing::Test {
 protected:
  // The initializers depend on the order in which the members are declared: the directory comes
  // first because config_dir() reads dir_, then the environment, then the Config, and last files_,
  // which is given *config_.
  CustomProviders()
      : root_("ZELVO_PATH_ROOT", dir_.path().string()),
        state_("XDG_STATE_HOME", (dir_.path() / "state").string()),
        disable_("ZELVO_DISABLE_KEYRING", "1"),
        config_(std::make_unique<Config>(std::vector<fs::path>{config_dir() / "config.yaml"},
                                         SecretStore::file(config_dir() / "secrets.yaml"), nullptr,
                                         config_dir() / "secrets.yaml")),
        files_(*config_, config_dir() / "custom_providers", builtins()) {}

  fs::path config_dir() const { return dir_.path() / "config"; }
  fs::path providers_dir() const { return config_dir() / "custom_providers"; }

  // The built-in has a plain id without the custom_ prefix and needs no authentication.
  // preserves_thinking is false so that a later test can tell a value read back from a file from
  // the true that a new openai definition gets.
  static std::vector<DeclarativeProviderConfig> builtins() {
    DeclarativeProviderConfig local;
    local.name = "local_server";
    local.engine = ProviderEngine::Ollama;
    local.display_name = "Local server";
    local.base_url = "http://localhost:11434";
    local.requires_auth = false;
    local.preserves_thinking = false;
    return {local};
  }

  // A valid request that creates without error. Tests change one or two fields of it, so a failure
  // can be traced to that change.
  static CustomProviderParams params(std::string display_name) {
    CustomProviderParams p;
    p.engine = "openai";
    p.display_name = std::move(display_name);
    p.api_url = "https://example.com/v1";
    p.api_key = "sk-test";
    p.models = {ModelInfo{.name = "m1", .context_limit = 1000}};
    return p;
  }

  // A failed lookup of any kind becomes nullopt, whereas a key stored as an empty string comes
  // back as "". The update tests rely on that difference.
  std::optional<std::string> secret(const std::string& key) const {
    auto v = config_->get_secret<std::string>(key);
    if (!v) return std::nullopt;
    return *v;
  }

  void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // Binary mode and a string_view keep each byte, embedded NULs included. The temporary stream
    // is closed at the end of the statement, so the text is in the file before the next call reads
    // it.
    std::ofstream(path, std::ios::binary) << text;
  }

  TempDir dir_;
  platform::ScopedEnv root_, state_, disable_;
  std::unique_ptr<Config> config_;
  CustomProviderFiles files_;
};

TEST(CustomProviderIds, SlugsAndIdRule) {
  struct Case {
    const char* display_name;
    const char* slug;
  } cases[] = {
      {"Acme LLM", "acme_llm"},    {"  \xc3\x9c" "ber-Fast!  ", "ber-fast"}, {"!!!", ""},
      {"A__B", "a__b"},            {"\xff" "x", "x"},                       {"\xc4\xb0stanbul", "i_stanbul"},
  };
  for (const auto& c : cases) EXPECT_EQ(custom_provider_slug(c.display_name), c.slug) << c.display_name;

  EXPECT_EQ(validate_provider_id("").error(), "Invalid provider id: provider id cannot be empty");
  // A digit or underscore may come first, but a hyphen may only follow another character.
  // Capitals, dots and non-ASCII letters are refused anywhere.
  for (const char* good : {"custom_acme", "_x", "9-a", "a-b_c"}) EXPECT_TRUE(validate_provider_id(good)) << good;
  for (const char* bad : {"-a", "Acme", "a.b", "a b", "a/b", "\xc3\xa9"}) {
    ASSERT_FALSE(validate_provider_id(bad)) << bad;
    EXPECT_EQ(validate_provider_id(bad).error(), std::string("Invalid provider id: ") + bad);
  }
  EXPECT_EQ(custom_provider_api_key_env("custom_acme_llm"), "CUSTOM_ACME_LLM_API_KEY");
}

TEST_F(CustomProviders, PathRuleRefusesSeparatorsAndControlCharacters) {
  EXPECT_EQ(files_.path_of("").error(), "Invalid provider id: <empty>");
  // The length 3 keeps the NUL inside the string. The bytes c2 85 are U+0085, a control character
  // outside ASCII, so checking for bytes below 0x20 would not be enough.
  for (const std::string& bad : std::vector<std::string>{"../x", "a\\b", std::string("a\0b", 3), "a\nb", "a\x7f", "a\xc2\x85"}) {
    ASSERT_FALSE(files_.path_of(bad)) << bad;
    EXPECT_EQ(files_.path_of(bad).error(), "Invalid provider id: " + bad);
    EXPECT_EQ(files_.read(bad).error(), "Invalid provider id: " + bad);
  }
  DeclarativeProviderConfig escaping;
  escaping.name = "../outside";
  EXPECT_EQ(files_.write(escaping).error(), "Invalid provider id: ../outside");
  // This is where custom_providers/../outside.json would have ended up.
  EXPECT_FALSE(fs::exists(config_dir() / "outside.json"));
  // Dots alone stay a file name inside the folder.
  EXPECT_EQ(files_.path_of("..").value(), providers_dir() / "...json");
  EXPECT_EQ(files_.path_of("custom_a").value(), providers_dir() / "custom_a.json");
}

// The plain id is tried first, then _1, _2 and so on until no file has that name. The files here
// hold just {}, so it is their presence that counts. A name with an empty slug still gets an id:
// custom_ first, then custom_ plus _1, which makes the double underscore.
TEST_F(CustomProviders, GeneratedIdsSkipTakenFiles) {
  EXPECT_EQ(files_.generate_id("Acme LLM"), "custom_acme_llm");
  write_text(providers_dir() / "custom_acme_llm.json", "{}");
  write_text(providers_dir() / "custom_acme_llm_1.json", "{}");
  EXPECT_EQ(files_.generate_id("Acme LLM"), "custom_acme_llm_2");
  EXPECT_EQ(files_.generate_id("***"), "custom_");
  write_text(providers_dir() / "custom_.json", "{}");
  EXPECT_EQ(files_.generate_id("***"), "custom__1");
}

TEST_F(CustomProviders, CreateStoresKeyAndWritesPrivateFile) {
  auto created = files_.create(params("Acme LLM"));
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->name, "custom_acme_llm");
  EXPECT_EQ(created->api_key_env, "CUSTOM_ACME_LLM_API_KEY");
  EXPECT_EQ(created->description, "Custom Acme LLM provider");
  EXPECT_TRUE(created->preserves_thinking);
  EXPECT_EQ(secret("CUSTOM_ACME_LLM_API_KEY"), "sk-test");

  const fs::path file = providers_dir() / "custom_acme_llm.json";
  // Only the owner may read or write the file, even though the key itself is kept out of it.
  EXPECT_EQ(zelvo_testing::file_mode(file), 0600u);
  const std::string text = zelvo_testing::read_file(file);
  // The 30 characters run up to the comma after the id, which fixes two-space indentation and name
  // as the first member.
  EXPECT_EQ(text.substr(0, 30), "{\n  \"name\": \"custom_acme_llm\",");
  EXPECT_EQ(text.find("sk-test"), std::string::npos);
  // Counts the top-level members written, so adding a field to the file format means changing this
  // number.
  EXPECT_EQ(ordered_json::parse(text).size(), 26u);

  auto back = files_.read("custom_acme_llm");
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->editable);
  // Compares the whole definition, so a field lost or altered between writing and reading shows up
  // here.
  EXPECT_EQ(back->config, *created);
  EXPECT_EQ(files_.list_ids(), std::vector<std::string>{"custom_acme_llm"});

  auto second = files_.create(params("Acme LLM"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "custom_acme_llm_1");
}

TEST_F(CustomProviders, CreateKeyRules) {
  auto blank = params("Blank");
  // Spaces alone count as no key. The request fails before anything is stored, so neither a secret
  // nor a file is left behind.
  blank.api_key = "   ";
  EXPECT_EQ(files_.create(blank).error(), "apiKey cannot be empty");
  EXPECT_FALSE(secret("CUSTOM_BLANK_API_KEY"));
  EXPECT_FALSE(fs::exists(providers_dir() / "custom_blank.json"));

  auto keyless = params("Keyless");
  keyless.requires_auth = false;
  // The engine name is trimmed and matched without regard to case. The request still carries
  // sk-test, but with authentication off the key is dropped instead of stored.
  keyless.engine = " Anthropic_Compatible ";
  auto created = files_.create(keyless);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(created->api_key_env.empty());
  EXPECT_FALSE(created->preserves_thinking);
  EXPECT_EQ(created->engine, ProviderEngine::Anthropic);
  EXPECT_FALSE(secret("CUSTOM_KEYLESS_API_KEY"));

  auto both = params("Both");
  both.auth = AuthConfig{.command = "token"};
  EXPECT_EQ(files_.create(both).error(), "cannot set both apiKey and auth.command");
  EXPECT_FALSE(secret("CUSTOM_BOTH_API_KEY"));
  // Beside an auth command, a blank key counts as not given, so the conflict goes away. The
  // definition then names no key variable, because the command supplies the credential.
  both.api_key = " ";
  auto with_auth = files_.create(both);
  ASSERT_TRUE(with_auth) << with_auth.error();
  EXPECT_TRUE(with_auth->api_key_env.empty());
  EXPECT_EQ(with_auth->auth->command, "token");

  // The key is stored before the engine is checked, and stays stored.
  auto bad_engine = params("Odd");
  bad_engine.engine = "Mistral";
  EXPECT_EQ(files_.create(bad_engine).error(), "Invalid provider type: Mistral");
  EXPECT_EQ(secret("CUSTOM_ODD_API_KEY"), "sk-test");
  EXPECT_FALSE(fs::exists(providers_dir() / "custom_odd.json"));
}

TEST_F(CustomProviders, UpdateMergesModelsAndKeepsUntouchedFields) {
  auto p = params("Acme");
  // m1 carries values that the update below leaves out, and m2 is missing from the update
  // altogether, so merging and dropping can be told apart.
  p.models = {ModelInfo{.name = "m1", .context_limit = 1000, .input_token_cost = 1e-6, .reasoning = true},
              ModelInfo{.name = "m2"}};
  p.headers = std::map<std::string, std::string>{{"X-A", "1"}};
  auto created = files_.create(p);
  ASSERT_TRUE(created) << created.error();

  CustomProviderParams u = params("Acme Renamed");
  u.id = created->name;
  // An absent key leaves the stored one and its variable name alone.
  u.api_key.reset();
  u.engine = "anthropic";
  // The new list decides which models remain and in what order; stored values only fill gaps in
  // models of the same name. m1 therefore keeps its limit of 1000, its input cost of 1e-6 and its
  // reasoning flag, gains the output cost of 2e-6 and moves to second place, while m2 disappears.
  u.models = {ModelInfo{.name = "m3"}, ModelInfo{.name = "m1", .output_token_cost = 2e-6}};
  auto updated = files_.update(u);
  ASSERT_TRUE(updated) << updated.error();

  auto back = files_.read(created->name);
  ASSERT_TRUE(back) << back.error();
  const auto& c = back->config;
  // The id is fixed at creation, so a new display name changes neither the file name nor the key
  // variable. The description also keeps the old name.
  EXPECT_EQ(c.name, "custom_acme");
  EXPECT_EQ(c.display_name, "Acme Renamed");
  EXPECT_EQ(c.description, "Custom Acme provider");
  EXPECT_EQ(c.engine, ProviderEngine::Anthropic);
  EXPECT_FALSE(c.preserves_thinking);  // the engine changed
  EXPECT_EQ(c.api_key_env, "CUSTOM_ACME_API_KEY");
  ASSERT_EQ(c.models.size(), 2u);
  EXPECT_EQ(c.models[0], ModelInfo{.name = "m3"});
  EXPECT_EQ(c.models[1], (ModelInfo{.name = "m1", .context_limit = 1000, .input_token_cost = 1e-6,
                                    .output_token_cost = 2e-6, .reasoning = true}));
  EXPECT_EQ(c.headers, (std::map<std::string, std::string>{{"X-A", "1"}}));

  // Absent headers mean no change, while an empty map clears them, and they read back as absent.
  u.headers = std::map<std::string, std::string>{};
  ASSERT_TRUE(files_.update(u));
  EXPECT_FALSE(files_.read(created->name)->config.headers);
}

TEST_F(CustomProviders, UpdateKeyHandling) {
  auto created = files_.create(params("Acme"));
  ASSERT_TRUE(created);
  CustomProviderParams u = params("Acme");
  u.id = created->name;

  // A blank key given on update is stored as given.
  u.api_key = "";
  ASSERT_TRUE(files_.update(u));
  EXPECT_EQ(secret("CUSTOM_ACME_API_KEY"), "");

  // Switching authentication off removes the id's own key.
  u.requires_auth = false;
  u.api_key.reset();
  ASSERT_TRUE(files_.update(u));
  EXPECT_FALSE(secret("CUSTOM_ACME_API_KEY"));
  EXPECT_TRUE(files_.read(created->name)->config.api_key_env.empty());

  // Back on without a key and with nothing stored fails and leaves the file as it was.
  const std::string before = zelvo_testing::read_file(providers_dir() / "custom_acme.json");
  // Depends on the step above having deleted the key: nothing is stored now and none is given.
  u.requires_auth = true;
  EXPECT_EQ(files_.update(u).error(), "apiKey is required when auth is enabled and no secret is stored");
  EXPECT_EQ(zelvo_testing::read_file(providers_dir() / "custom_acme.json"), before);

  // Authentication is still on in this request, so the clash between key and command is what gets
  // reported.
  u.auth = AuthConfig{.command = "token"};
  u.api_key = "k";
  EXPECT_EQ(files_.update(u).error(), "cannot set both apiKey and auth.command");
}

TEST_F(CustomProviders, KeyUnderAForeignVariableStaysWhenAuthIsSwitchedOff) {
  auto created = files_.create(params("Acme"));
  ASSERT_TRUE(created);
  // Rewrites the definition so that its key lives under a name not derived from its id, as when
  // several definitions share one key.
  auto shared = *created;
  shared.api_key_env = "SHARED_KEY";
  ASSERT_TRUE(files_.write(shared));
  ASSERT_TRUE(config_->set_secret("SHARED_KEY", std::string("s")));

  CustomProviderParams u = params("Acme");
  u.id = created->name;
  u.api_key.reset();
  // With authentication on and no key given, the existing variable is kept and must hold a key.
  ASSERT_TRUE(files_.update(u));
  EXPECT_EQ(files_.read(created->name)->config.api_key_env, "SHARED_KEY");

  u.requires_auth = false;
  ASSERT_TRUE(files_.update(u));
  // Only the variable derived from the id is deleted when authentication goes off. Removing this
  // one could cut off other definitions that use it; the definition merely stops naming it.
  EXPECT_EQ(secret("SHARED_KEY"), "s");
  EXPECT_TRUE(files_.read(created->name)->config.api_key_env.empty());
}

TEST_F(CustomProviders, BuiltInDefinitionsAreReadOnly) {
  auto builtin = files_.read("local_server");
  ASSERT_TRUE(builtin) << builtin.error();
  EXPECT_FALSE(builtin->editable);
  EXPECT_EQ(builtin->config.display_name, "Local server");

  CustomProviderParams u = params("Local server");
  u.id = "local_server";
  u.api_key = "k";
  // Updating a built-in succeeds but only stores the key, under the name derived from its id. The
  // changed display name and address are not saved, and no file appears.
  ASSERT_TRUE(files_.update(u));
  EXPECT_EQ(secret("LOCAL_SERVER_API_KEY"), "k");
  EXPECT_FALSE(fs::exists(providers_dir() / "local_server.json"));

  // A file of the same id hides the built-in definition.
  auto own = builtin->config;
  own.display_name = "Mine";
  ASSERT_TRUE(files_.write(own));
  auto hidden = files_.read("local_server");
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->editable);
  EXPECT_EQ(hidden->config.display_name, "Mine");
  // Its preserves_thinking was written, so it reads back as written.
  EXPECT_FALSE(hidden->config.preserves_thinking);

  EXPECT_EQ(files_.read("custom_nobody").error(), "Provider not found: custom_nobody");
  u.id = "custom_nobody";
  EXPECT_EQ(files_.update(u).error(), "Provider not found: custom_nobody");
}

TEST_F(CustomProviders, RemoveDeletesOnlyTheFile) {
  auto created = files_.create(params("Acme"));
  ASSERT_TRUE(created);
  ASSERT_TRUE(files_.remove(created->name));
  EXPECT_FALSE(fs::exists(providers_dir() / "custom_acme.json"));
  EXPECT_EQ(files_.read(created->name).error(), "Provider not found: custom_acme");
  // A second removal reports an error instead of passing silently, so callers can tell that
  // nothing was deleted.
  EXPECT_EQ(files_.remove(created->name).error(), "Provider not found: custom_acme");
  EXPECT_EQ(files_.remove("../config").error(), "Invalid provider id: ../config");
  EXPECT_TRUE(files_.list_ids().empty());
}

TEST_F(CustomProviders, HostileFilesFailWithoutEscapingTheFolder) {
  // The brackets balance, so depth is the only difficulty: a parser that recursed 100000 levels
  // could run out of stack instead of returning an error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The NUL case gives its length of 12 because the text would otherwise end at the NUL. 1e400 is
  // valid JSON syntax but lies beyond the range of a double.
  struct Case {
    const char* id;
    std::string text;
  } cases[] = {
      {"custom_deep", deep},
      {"custom_badutf8", "{\"name\": \"\xff\"}"},
      {"custom_notjson", "not json"},
      {"custom_array", "[1, 2, 3]"},
      {"custom_nul", std::string("{\"name\"\0: 1}", 12)},
      {"custom_empty", ""},
      {"custom_huge_number", R"({"name": "p", "engine": "openai", "display_name": "P", "base_url": "u",
                                 "models": [{"name": "m", "context_limit": 1e400}]})"},
  };
  for (const auto& c : cases) {
    write_text(providers_dir() / (std::string(c.id) + ".json"), c.text);
    auto r = files_.read(c.id);
    EXPECT_FALSE(r) << c.id;
  }
  fs::create_directories(providers_dir() / "custom_dir.json");
  EXPECT_FALSE(files_.read("custom_dir"));
  fs::create_symlink(dir_.path() / "nowhere", providers_dir() / "custom_dangling.json");
  auto dangling = files_.read("custom_dangling");
  ASSERT_FALSE(dangling);
  // rfind with position 0 returns 0 only if the text starts with the prefix. The link exists
  // although its target does not, so it must not be reported as a missing provider.
  EXPECT_NE(dangling.error().rfind("Provider not found", 0), 0u);
  // A file whose name breaks the path rule is not listed; the others are.
  write_text(providers_dir() / "a\nb.json", "{}");
  const auto ids = files_.list_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "a\nb"), 0);
  // Listing goes by file name and not by content, so a file that cannot be read still appears.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "custom_deep"), 1);
  // Nothing was written outside the folder.
  for (const auto& entry : fs::directory_iterator(config_dir())) {
    EXPECT_TRUE(entry.path().filename() == "custom_providers" || entry.path().filename() == "secrets.yaml")
        << entry.path();
  }
}

TEST_F(CustomProviders, FilesThatAreNotRegularFailAtOnce) {
  fs::create_directories(providers_dir());
  // Opening some special files, a FIFO for instance, can block until another process turns up, so
  // the kind has to be settled before reading. The error must also differ from the one for an
  // absent file.
  for (auto kind : zelvo_testing::hostile::kNonRegularFileKinds) {
    const std::string id = "custom_" + std::string(zelvo_testing::hostile::file_kind_name(kind));
    zelvo_testing::hostile::make_non_regular_file(kind, providers_dir() / (id + ".json"));
    auto r = files_.read(id);
    ASSERT_FALSE(r) << id;
    EXPECT_NE(r.error().rfind("Provider not found", 0), 0u) << id;
  }
}

TEST_F(CustomProviders, ConcurrentCreationsOfDifferentNamesAllLand) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one assigns its own element and the vector never
  // reallocates under them.
  std::vector<std::expected<DeclarativeProviderConfig, std::string>> results(4);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while threads are running.
    threads.emplace_back([&, i] { results[i] = files_.create(params("Provider " + std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(files_.list_ids().size(), 4u);
  // The four keys go through one Config into one store. Checking each of them catches a write that
  // overwrote another thread's key.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(secret("CUSTOM_PROVIDER_" + std::to_string(i) + "_API_KEY"), "sk-test");
}

TEST_F(CustomProviders, DirectoryIsUnderTheConfigurationDirectory) {
  // Takes no arguments and so finds its root through the environment set by the fixture. Asking
  // for the path does not create the directory.
  auto dir = custom_providers_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, providers_dir());
  EXPECT_FALSE(fs::exists(*dir));
}

// The name is pasted in without JSON escaping, so callers must pass names free of quotes,
// backslashes and control characters.
std::string minimal_definition(std::string_view name) {
  return std::string(R"({"name":")") + std::string(name) +
         R"(","engine":"openai","display_name":"X","base_url":"https://x.example/v1","models":[]})";
}

std::vector<std::string> loaded_names(const std::vector<DeclarativeProviderConfig>& definitions) {
  std::vector<std::string> out;
  for (const auto& d : definitions) out.push_back(d.name);
  // Directory order is unspecified, so names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(CustomProviders, LoadReadsOnlyLowerCaseJsonFilesWhateverTheirNames) {
  // A folder that does not exist counts as having no definitions and is not an error.
  auto missing = load_custom_provider_files(providers_dir());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->empty());

  // The name of a file says nothing about the id inside it, and odd names are read like others.
  const std::vector<std::pair<std::string, std::string>> read = {
      {"custom_a.json", "custom_a"}, {"a\nb.json", "custom_newline"}, {"..json", "custom_dots"},
      {"-rf.json", "custom_dash"},   {"\xff\xfe.json", "custom_bytes"}, {"x.y.json", "custom_two_dots"},
  };
  for (const auto& [file, name] : read) write_text(providers_dir() / file, minimal_definition(name));
  // These hold invalid JSON, so reading even one would fail the whole load. By std::filesystem's
  // rules .json is a bare name without an extension, while ..json above has the stem "." and the
  // extension .json.
  for (const char* ignored : {"b.JSON", "c.Json", "d.json.bak", "e.jsonl", ".json", "f"}) {
    write_text(providers_dir() / ignored, "not json at all");
  }
  auto loaded = load_custom_provider_files(providers_dir());
  ASSERT_TRUE(loaded) << loaded.error();
  std::vector<std::string> expected;
  for (const auto& [file, name] : read) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(loaded_names(*loaded), expected);
}

TEST_F(CustomProviders, LoadFailsWholeOnAFileThatDoesNotParseOrCannotBeRead) {
  write_text(providers_dir() / "custom_good.json", minimal_definition("custom_good"));
  // The JSON is well formed but the engine is unknown. One such file fails the load even with a
  // good one beside it, and the message names the file so that it can be found.
  write_text(providers_dir() / "custom_bad.json", R"({"name":"custom_bad","engine":"gopher"})");
  auto bad = load_custom_provider_files(providers_dir());
  ASSERT_FALSE(bad);
  const std::string prefix = "Failed to parse " + (providers_dir() / "custom_bad.json").string() + ": ";
  EXPECT_EQ(bad.error().rfind(prefix, 0), 0u) << bad.error();
  EXPECT_GT(bad.error().size(), prefix.size());
  fs::remove(providers_dir() / "custom_bad.json");

  // Anything but a regular file fails at once, without waiting on it.
  for (auto kind : zelvo_testing::hostile::kNonRegularFileKinds) {
    const auto at = providers_dir() / ("custom_" + std::string(zelvo_testing::hostile::file_kind_name(kind)) + ".json");
    zelvo_testing::hostile::make_non_regular_file(kind, at);
    auto r = load_custom_provider_files(providers_dir());
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().rfind("Failed to parse", 0), std::string::npos) << r.error();
    // Each special file is removed before the next is made; a leftover would cause the later
    // failures by itself and would also break the good load that follows.
    fs::remove(at);
  }
  auto good = load_custom_provider_files(providers_dir());
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(loaded_names(*good), std::vector<std::string>{"custom_good"});

  // A path that is there but is no directory cannot be listed.
  write_text(config_dir() / "not_a_dir", "x");
  // Unlike a missing folder, which loads as empty, a path of the wrong kind is an error.
  EXPECT_FALSE(load_custom_provider_files(config_dir() / "not_a_dir"));
}

}  // namespace
}  // namespace zelvo_providers
