/*
 * Checks how Config finds, converts and combines settings without changing them. A lookup takes
 * the environment variable first and then the merged YAML files, where a later path beats an
 * earlier one; the value found is converted to the requested type. The tests build a Config over
 * files in a TempDir and render results with shown(), so values and error texts can be compared as
 * plain strings. Since the environment outranks the files, a test that expects a file's value
 * first unsets the variable with ScopedEnv. The merge tests go below the lookup, to
 * load_merged_config_values and merge_config_layer, and capture warnings with ConfigLog.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/environment.hpp"
#include "testing/common/hostile_inputs.hpp"
#include "testing/hostile_files.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/config_merge.hpp"
#include "zelvo/config/tests/section_test_support.hpp"

using namespace zelvo::config;
using zelvo::config::test_support::ConfigLog;
using zelvo_testing::TempDir;
using json = nlohmann::ordered_json;

namespace {

std::string error_text(const ConfigError& e) { return e.message(); }

// Gives the error message on failure and JSON text on success, so one expected string covers both
// outcomes. Text results keep their JSON quotes: the string 7 shows as "7" in quotes, the number
// as a bare 7, and neither can pass for the other.
template <class T>
std::string shown(const std::expected<T, ConfigError>& r) {
  if (!r) return error_text(r.error());
  // A json result is dumped as it stands; the remaining types are first converted to json.
  if constexpr (std::is_same_v<T, json>) {
    return r->dump();
  } else if constexpr (requires { r->has_value(); }) {
    // The first dereference reaches the optional and the second its value. An empty optional is a
    // success that shows as null, which keeps it distinct from a missing key, which shows as an
    // error.
    return *r ? json(**r).dump() : "null";
  } else {
    return json(*r).dump();
  }
}

}  // namespace

// Other tests compare against these complete texts, so rewording a prefix here means changing the
// expectations there too.
TEST(ConfigError, DisplayTexts) {
  EXPECT_EQ(ConfigError::not_found("ZELVO_MODEL").message(), "Configuration value not found: ZELVO_MODEL");
  EXPECT_EQ(ConfigError::deserialize("bad").message(), "Failed to deserialize value: bad");
  // The detail after the prefix is the error code's own message, so it follows the system's
  // wording.
  EXPECT_EQ(ConfigError::file(std::make_error_code(std::errc::permission_denied)).message(),
            "Failed to read config file: Permission denied");
  EXPECT_EQ(ConfigError::directory("x").message(), "Failed to create config directory: x");
  EXPECT_EQ(ConfigError::keyring("x").message(), "Failed to access keyring: x");
  EXPECT_EQ(ConfigError::lock("x").message(), "Failed to lock config file: x");
  EXPECT_EQ(ConfigError::fallback_to_file_storage().message(), "Secret stored using file-based fallback");
}

// The order of the list is the order of precedence, lowest first: the user's file comes last and
// therefore wins.
TEST(ConfigPaths, MachineFileThenAdditionalFilesThenUserFile) {
  TempDir dir;
  platform::ScopedEnv root("ZELVO_PATH_ROOT", dir.path().string());
  using P = std::vector<std::filesystem::path>;
  const auto user = dir.path() / "config" / "config.yaml";
  {
    // Unset explicitly, since a value inherited from the surrounding environment would add paths
    // to the list.
    platform::ScopedEnv extra("ZELVO_ADDITIONAL_CONFIG_FILES", std::nullopt);
    EXPECT_EQ(default_config_paths(), (P{"/etc/zelvo/config.yaml", user}));
  }
  // The text is split at each colon and nothing is dropped or resolved. The double colon yields an
  // empty path between its neighbours, and the relative path stays relative.
  platform::ScopedEnv extra("ZELVO_ADDITIONAL_CONFIG_FILES", "/srv/team.yaml::rel/local.yaml");
  EXPECT_EQ(default_config_paths(), (P{"/etc/zelvo/config.yaml", "/srv/team.yaml", "", "rel/local.yaml", user}));
}

// The file holds usable text under the same key, so a row that expects an error also proves that a
// bad environment value is reported and not replaced by the file's value.
TEST(ConfigParam, EnvironmentTextsAndTypes) {
  TempDir dir;
  Config config({dir.write("config.yaml", "ZELVO_PARAM: from-file\n")});
  struct Case {
    const char* env;
    // A plain function pointer lets rows with different result types share one table; the lambdas
    // below convert to it because they capture nothing.
    std::string (*read)(const Config&);
    const char* result;
  };
  auto as_bool = [](const Config& c) { return shown(c.get_param<bool>("zelvo_param")); };
  auto as_i32 = [](const Config& c) { return shown(c.get_param<std::int32_t>("zelvo_param")); };
  auto as_f32 = [](const Config& c) { return shown(c.get_param<float>("zelvo_param")); };
  auto as_text = [](const Config& c) { return shown(c.get_param<std::string>("zelvo_param")); };
  auto as_opt_text = [](const Config& c) { return shown(c.get_param<std::optional<std::string>>("zelvo_param")); };
  auto as_json = [](const Config& c) { return shown(c.get_param<json>("zelvo_param")); };
  // The text is first read as a value and only then converted. 1e3 becomes the floating point
  // number 1000.0, which suits float but not i32, and 123 becomes an integer, which is refused as
  // text. 2147483648 is one more than the largest i32, so it fails on range and not on type.
  const Case cases[] = {
      {"TRUE", as_bool, "true"},
      {" true ", as_bool, "true"},
      {"yes", as_bool, "Failed to deserialize value: invalid type: string \"yes\", expected a boolean"},
      {"yes", as_text, "\"yes\""},
      {"007", as_i32, "7"},
      {"+5", as_i32, "5"},
      {"1e3", as_f32, "1000.0"},
      {"1e3", as_i32, "Failed to deserialize value: invalid type: floating point `1000.0`, expected i32"},
      {"2147483648", as_i32, "Failed to deserialize value: invalid value: integer `2147483648`, expected i32"},
      {"nan", as_f32, "Failed to deserialize value: invalid type: string \"nan\", expected f32"},
      {"null", as_opt_text, "null"},
      {"null", as_text, "Failed to deserialize value: invalid type: null, expected a string"},
      {"123", as_text, "Failed to deserialize value: invalid type: integer `123`, expected a string"},
      // Set but empty is not unset: the files are not consulted.
      {"", as_text, "\"\""},
      {"", as_bool, "Failed to deserialize value: invalid type: string \"\", expected a boolean"},
      {"", as_i32, "Failed to deserialize value: invalid type: string \"\", expected i32"},
      {R"({"b": [1, 2], "a": null})", as_json, R"({"b":[1,2],"a":null})"},
  };
  for (const auto& c : cases) {
    // Set anew for each row; the Config is shared, so a lookup must see the environment as it is
    // at the time of the call.
    platform::ScopedEnv env("ZELVO_PARAM", c.env);
    EXPECT_EQ(c.read(config), c.result) << "env \"" << c.env << "\"";
  }
}

// The same key is used in two ways: upper-cased to look in the environment, unchanged to look in
// the files.
TEST(ConfigParam, EnvironmentNameIsUpperCasedWhileFileKeysAreExact) {
  TempDir dir;
  Config config({dir.write("config.yaml", "plugins: {a: {enabled: true}}\nzelvo_lower: 1\nCaféKey: x\n")});
  // The lookup of plugins consults PLUGINS, so a variable of that name outside the test would hide
  // the file's section.
  platform::ScopedEnv plugins("PLUGINS", std::nullopt);
  platform::ScopedEnv lower("ZELVO_LOWER", std::nullopt);
  EXPECT_EQ(shown(config.get_param<json>("plugins")), R"({"a":{"enabled":true}})");
  {
    // An environment value stands in for the whole section. Entry a from the file does not show up
    // beside b, as it would if the two were merged.
    platform::ScopedEnv set("PLUGINS", R"({"b": {"enabled": false}})");
    EXPECT_EQ(shown(config.get_param<json>("plugins")), R"({"b":{"enabled":false}})");
  }
  EXPECT_EQ(shown(config.get_param<std::int32_t>("zelvo_lower")), "1");
  // The variable is unset and the file has the key in lower case only, so the upper-case spelling
  // finds nothing in either place.
  EXPECT_EQ(config.get_param<std::int32_t>("ZELVO_LOWER").error(), ConfigError::not_found("ZELVO_LOWER"));
  {
    // Upper-casing reaches beyond ASCII: é must become É. If only ASCII letters were changed, the
    // variable would not be found and the file's x would come back.
    platform::ScopedEnv set("CAFÉKEY", "from-env");
    EXPECT_EQ(shown(config.get_param<std::string>("CaféKey")), "\"from-env\"");
  }
}

TEST(ConfigParam, InvalidUtf8InTheEnvironmentIsIgnored) {
  TempDir dir;
  Config config({dir.write("config.yaml", "ZELVO_PARAM: from-file\n")});
  // The byte 0xff cannot occur in UTF-8. Such a variable counts as unset and the file decides,
  // unlike an empty variable, which is used as it is.
  platform::ScopedEnv env("ZELVO_PARAM", "bad\xff");
  EXPECT_EQ(shown(config.get_param<std::string>("ZELVO_PARAM")), "\"from-file\"");
}

TEST(ConfigParam, StoredValuesAndTheSecondAttemptForText) {
  TempDir dir;
  Config config({dir.write("config.yaml",
                           "QUOTED_NUMBER: \"50\"\n"
                           "QUOTED_BOOL: 'TRUE'\n"
                           "YES_TEXT: yes\n"
                           "NUMBER: 12\n"
                           "NOTHING: ~\n"
                           "TAGGED: !Custom 7\n"
                           "LIST: [a, 1]\n")});
  // The variables must stay unset until the end of the test, so the guards live in a vector
  // outside the loop, held by pointer so that the vector can grow without moving them.
  std::vector<std::unique_ptr<platform::ScopedEnv>> unset;
  for (const char* key : {"QUOTED_NUMBER", "QUOTED_BOOL", "YES_TEXT", "NUMBER", "NOTHING", "TAGGED", "LIST", "ABSENT"}) {
    unset.push_back(std::make_unique<platform::ScopedEnv>(key, std::nullopt));
  }
  // Quoted, the value is text and does not convert to a number directly; its content is then read
  // again as a value, which gives 50.
  EXPECT_EQ(shown(config.get_param<std::int32_t>("QUOTED_NUMBER")), "50");
  EXPECT_EQ(shown(config.get_param<float>("QUOTED_NUMBER")), "50.0");
  // Text is what is stored, so the first attempt succeeds and the content is not turned into a
  // number.
  EXPECT_EQ(shown(config.get_param<std::string>("QUOTED_NUMBER")), "\"50\"");
  EXPECT_EQ(shown(config.get_param<bool>("QUOTED_BOOL")), "true");
  EXPECT_EQ(shown(config.get_param<bool>("YES_TEXT")),
            "Failed to deserialize value: invalid type: string \"yes\", expected a boolean");
  // A number is not text, in a file as in the environment.
  EXPECT_EQ(shown(config.get_param<std::string>("NUMBER")),
            "Failed to deserialize value: invalid type: integer `12`, expected a string");
  EXPECT_EQ(shown(config.get_param<std::optional<std::int32_t>>("NOTHING")), "null");
  EXPECT_EQ(shown(config.get_param<std::string>("NOTHING")),
            "Failed to deserialize value: invalid type: null, expected a string");
  // A tagged text gets the second attempt through its text.
  EXPECT_EQ(shown(config.get_param<std::int32_t>("TAGGED")), "7");
  // As json, the tag becomes the single key of a mapping, and the 7 beneath it stays text.
  EXPECT_EQ(shown(config.get_param<json>("TAGGED")), R"({"!Custom":"7"})");
  EXPECT_EQ(shown(config.get_param<json>("LIST")), R"(["a",1])");
  // A stored null gives an empty optional, as NOTHING shows, but an absent key is an error even
  // when an optional is requested.
  EXPECT_EQ(config.get_param<std::optional<std::string>>("ABSENT").error(), ConfigError::not_found("ABSENT"));
}

TEST(ConfigParam, LaterFilesWinAndSectionsMergeFieldByField) {
  TempDir dir;
  // A to D are all set here, and each of the first three later gets its final value from a
  // different file: A from this one, B from team, C from local. D is left for the user's file.
  auto machine = dir.write("etc/config.yaml",
                           "A: machine\nB: machine\nC: machine\nD: machine\n"
                           "extensions:\n"
                           "  developer: {enabled: true, type: builtin, name: developer, timeout: 300}\n"
                           "  memory: {enabled: true, type: builtin, name: memory}\n"
                           "plugins: {x: {enabled: true, pinned: true}}\n");
  auto team = dir.write("team.yaml", "B: team\nC: team\n");
  auto local = dir.write("local.yaml", "C: local\nproviders: {openai: {enabled: true, model: gpt}}\n");
  auto user = dir.write("config/config.yaml",
                        "D: user\n"
                        "extensions:\n"
                        "  developer: {enabled: false}\n"
                        "  memory: off-by-hand\n"
                        "plugins: {x: {enabled: false}}\n"
                        "providers: {openai: {model: o3}}\n");
  // Precedence comes from the position in this list, not from the file names.
  Config config({machine, team, local, user});
  std::vector<std::unique_ptr<platform::ScopedEnv>> unset;
  // The section names are on the list too, since a lookup of extensions also consults EXTENSIONS.
  for (const char* key : {"A", "B", "C", "D", "EXTENSIONS", "PLUGINS", "PROVIDERS"}) {
    unset.push_back(std::make_unique<platform::ScopedEnv>(key, std::nullopt));
  }
  EXPECT_EQ(shown(config.get_param<std::string>("A")), "\"machine\"");
  EXPECT_EQ(shown(config.get_param<std::string>("B")), "\"team\"");
  EXPECT_EQ(shown(config.get_param<std::string>("C")), "\"local\"");
  EXPECT_EQ(shown(config.get_param<std::string>("D")), "\"user\"");
  // The user's file gives only enabled for developer, so type, name and timeout survive from the
  // machine file. For memory it gives a text in place of a mapping, and that replaces the entry
  // entirely.
  EXPECT_EQ(shown(config.get_param<json>("extensions")),
            R"({"developer":{"enabled":false,"type":"builtin","name":"developer","timeout":300},"memory":"off-by-hand"})");
  // The model comes from the user's file, while enabled is kept from local.yaml.
  EXPECT_EQ(shown(config.get_param<json>("providers")), R"({"openai":{"enabled":true,"model":"o3"}})");
  // Other keys are replaced whole.
  EXPECT_EQ(shown(config.get_param<json>("plugins")), R"({"x":{"enabled":false}})");
}

// Config holds no cached values, so an edit made outside it takes effect at the next lookup.
TEST(ConfigParam, ValuesAreReadAfreshEachTime) {
  TempDir dir;
  auto file = dir.write("config.yaml", "ZELVO_PARAM: one\n");
  Config config({file});
  platform::ScopedEnv env("ZELVO_PARAM", std::nullopt);
  EXPECT_EQ(shown(config.get_param<std::string>("ZELVO_PARAM")), "\"one\"");
  dir.write("config.yaml", "ZELVO_PARAM: two\n");
  EXPECT_EQ(shown(config.get_param<std::string>("ZELVO_PARAM")), "\"two\"");
  // With its only file gone, the lookup reports a missing key and not a read error.
  std::filesystem::remove(file);
  EXPECT_EQ(config.get_param<std::string>("ZELVO_PARAM").error(), ConfigError::not_found("ZELVO_PARAM"));
}

TEST(ConfigMerged, BrokenFilesAreSkippedWithAWarning) {
  TempDir dir;
  // This file comes first in the list, so any part of a later broken file that slipped through
  // would overwrite BROKEN.
  auto good = dir.write("good.yaml", "KEEP: 1\nBROKEN: from-good\n");
  auto list = dir.write("list.yaml", "- a\n- b\n");
  auto bad_yaml = dir.write("bad.yaml", "BROKEN: [1,\n");
  auto not_utf8 = dir.write("latin1.yaml", "BROKEN: caf\xe9\n");
  // The last entry is the temporary directory itself: it exists but cannot be read as a file.
  Config config({good, dir.path() / "missing.yaml", "", list, bad_yaml, not_utf8, dir.path()});
  ConfigLog log;
  auto merged = config.load_merged_config_values();
  EXPECT_EQ(zelvo_common::yaml_to_json_node(merged)->to_json().dump(), R"({"KEEP":1,"BROKEN":"from-good"})");
  // One warning for each skipped file, in the order of the paths. The list parses well but is
  // refused because the top level must be a mapping.
  const std::vector<std::string> expected = {
      fmt::format("warning Failed to load config {}: Failed to deserialize value: invalid type: sequence, expected a "
                  "YAML mapping. Skipping.",
                  list.string()),
      fmt::format("warning Failed to load config {}: Failed to deserialize value: end of sequence flow not found at "
                  "line 2 column 1. Skipping.",
                  bad_yaml.string()),
      fmt::format("warning Failed to load config {}: Failed to read config file: stream did not contain valid UTF-8. "
                  "Skipping.",
                  not_utf8.string()),
      fmt::format("warning Failed to load config {}: Failed to read config file: Is a directory. Skipping.",
                  dir.path().string()),
  };
  // Missing files and empty paths are passed over silently.
  EXPECT_EQ(log.lines(), expected);
}

TEST(ConfigMerged, FilesThatAreNoRegularFilesAreSkippedWithoutWaiting) {
  namespace hostile = zelvo_testing::hostile;
  for (auto kind : hostile::kNonRegularFileKinds) {
    if (kind == hostile::FileKind::Directory) continue;  // above, with the other broken files
    SCOPED_TRACE(std::string(hostile::file_kind_name(kind)));
    TempDir dir;
    const auto odd = dir.path() / "config.yaml";
    hostile::make_non_regular_file(kind, odd);
    // The good file shows that the odd one costs only its own contents and does not abort the
    // load.
    Config config({dir.write("good.yaml", "KEEP: 1\n"), odd});
    ConfigLog log;
    ConfigValues merged;
    // Opening something like a FIFO can block until another process opens the other end, so the
    // load runs under a time limit.
    EXPECT_TRUE(hostile::returns_in_time(odd, [&] { merged = config.load_merged_config_values(); }));
    EXPECT_EQ(zelvo_common::yaml_to_json_node(merged)->to_json().dump(), R"({"KEEP":1})");
    // A socket cannot be opened at all; the others are opened and refused by their kind.
    const auto reason = kind == hostile::FileKind::Socket ? "No such device or address" : "not a regular file";
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                               "warning Failed to load config {}: Failed to read config file: {}. Skipping.",
                               odd.string(), reason)});
  }
}

// A separator where no value can start made every configuration read run away; such a file is
// skipped like any other that does not parse.
TEST(ConfigMerged, AStraySeparatorSkipsTheFileWithAWarning) {
  TempDir dir;
  auto good = dir.write("good.yaml", "KEEP: 1\n");
  // The list closes at column 12, which puts the stray comma at column 13, the position named in
  // the warning.
  auto stray = dir.write("stray.yaml", "[model, gpt],");
  Config config({good, stray});
  ConfigLog log;
  auto merged = config.load_merged_config_values();
  EXPECT_EQ(zelvo_common::yaml_to_json_node(merged)->to_json().dump(), R"({"KEEP":1})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                             "warning Failed to load config {}: Failed to deserialize value: did not find expected "
                             "node content at line 1 column 13. Skipping.",
                             stray.string())});

  // Rewriting the file is enough to test the next text, because the same Config reads its files
  // again on each load.
  for (const auto& text : zelvo_testing::hostile::top_level_separator_texts("MODEL: gpt\n")) {
    dir.write("stray.yaml", text);
    // A new log for each text, so that the count below covers a single load.
    ConfigLog each;
    EXPECT_EQ(zelvo_common::yaml_to_json_node(config.load_merged_config_values())->to_json().dump(), R"({"KEEP":1})")
        << text;
    // Must stop the test on failure, since the next line takes the front of the list.
    ASSERT_EQ(each.lines().size(), 1u) << text;
    EXPECT_TRUE(each.lines().front().ends_with(". Skipping.")) << each.lines().front();
  }
}

// A file without any content is a valid start for a configuration, so it adds nothing and causes
// no warning.
TEST(ConfigMerged, EmptyAndCommentOnlyFilesAreEmptyMappings) {
  TempDir dir;
  Config config({dir.write("a.yaml", ""), dir.write("b.yaml", "# nothing yet\n"), dir.write("c.yaml", "K: v\n")});
  ConfigLog log;
  auto merged = config.load_merged_config_values();
  EXPECT_EQ(zelvo_common::yaml_to_json_node(merged)->to_json().dump(), R"({"K":"v"})");
  EXPECT_TRUE(log.lines().empty());
}

TEST(ConfigMerge, SectionsAreReplacedWhenEitherSideIsNoMapping) {
  // The result is dereferenced unchecked, so the texts used here have to be valid mappings.
  auto parse = [](const char* text) { return *zelvo_common::parse_yaml_mapping(text); };
  auto dump = [](const zelvo_common::YamlNode& v) { return zelvo_common::yaml_to_json_node(v)->to_json().dump(); };
  auto acc = parse("providers: [a]\nother: 1\n");
  // The stored list gives way to the incoming mapping. A replaced key keeps its place and a new
  // one goes to the end, hence providers, other, extensions.
  merge_config_layer(acc, parse("providers: {a: {x: 1}}\nextensions: ~\nother: 2\n"));
  EXPECT_EQ(dump(acc), R"({"providers":{"a":{"x":1}},"other":2,"extensions":null})");
  // The tag does not stop the incoming value from counting as a mapping: entry a gains y beside x,
  // and b is added.
  merge_config_layer(acc, parse("providers: !Tagged {a: {y: 2}, b: {z: 3}}\n"));
  EXPECT_EQ(dump(acc), R"({"providers":{"a":{"x":1,"y":2},"b":{"z":3}},"other":2,"extensions":null})");
  // The stored null is no mapping, so the section is taken over whole.
  merge_config_layer(acc, parse("extensions: {dev: {enabled: true}}\n"));
  EXPECT_EQ(dump(acc), R"({"providers":{"a":{"x":1,"y":2},"b":{"z":3}},"other":2,"extensions":{"dev":{"enabled":true}}})");
  // Members of an entry are replaced whole, never merged further.
  auto envs = parse("extensions: {dev: {envs: {A: 1, B: 2}, timeout: 5}}\n");
  // Merging reaches the fields of an entry and stops there: envs is replaced, so A is lost, while
  // its neighbour timeout stays.
  merge_config_layer(envs, parse("extensions: {dev: {envs: {B: 3}}}\n"));
  EXPECT_EQ(dump(envs), R"({"extensions":{"dev":{"envs":{"B":3},"timeout":5}}})");
}

TEST(ConfigStore, ExistenceAndPrimaryPath) {
  TempDir dir;
  auto machine = dir.path() / "machine.yaml";
  auto user = dir.path() / "user" / "config.yaml";
  Config config({machine, user});
  EXPECT_FALSE(config.config_file_exists());
  // One existing file among the paths is enough, even though the user's file is still missing.
  dir.write("machine.yaml", "A: 1\n");
  EXPECT_TRUE(config.config_file_exists());
  // The primary file is the last path, whether or not it exists.
  EXPECT_EQ(config.primary_config_file(), user);
  EXPECT_EQ(config.primary_config_path(), user.string());
  EXPECT_EQ(config.revision(), 0u);
  // The byte 0xe9 alone is not valid UTF-8. The text form of the path carries the replacement
  // character U+FFFD in its place, encoded as EF BF BD.
  Config bad_name({dir.path() / "caf\xe9.yaml"});
  EXPECT_EQ(bad_name.primary_config_path(), (dir.path() / "caf\xEF\xBF\xBD.yaml").string());
}

TEST(ConfigStore, GlobalIsBuiltOnceForAllThreads) {
  TempDir dir;
  dir.write("config/config.yaml", "ZELVO_GLOBAL_PROBE: 5\n");
  // Has to precede the first call of global(), as the root decides which paths a newly built
  // instance gets.
  platform::ScopedEnv root("ZELVO_PATH_ROOT", dir.path().string());
  platform::ScopedEnv probe("ZELVO_GLOBAL_PROBE", std::nullopt);
  // Sized in advance so that each thread writes to its own element; the vector must not grow while
  // they run. The results are read after the joins.
  std::vector<const Config*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &Config::global(); });
  for (auto& t : threads) t.join();
  for (const auto* c : seen) EXPECT_EQ(c, seen.front());
  // Built here under this test's root unless an earlier test in this process built it first.
  if (Config::global().primary_config_file() == dir.path() / "config" / "config.yaml") {
    EXPECT_EQ(Config::global().get_param<std::int32_t>("ZELVO_GLOBAL_PROBE"), 5);
  }
}
