/*
 * Checks how Config changes its primary file: it reads that file's own values, applies the change,
 * writes the result through config.tmp next to it and puts the new file in place. The tests
 * compare the file's exact text afterwards, because order, quoting and untouched settings all
 * matter. They also follow revision(), which goes up by one for a successful save or removal and
 * stays put when a change fails. The later tests cover what surrounds a save: links, damaged
 * files, leftovers of an interrupted save, locking and concurrent changes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "testing/common/hostile_inputs.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/config/tests/section_test_support.hpp"

using namespace zelvo::config;
using zelvo::config::test_support::ConfigLog;
using zelvo_testing::read_file;
using zelvo_testing::file_mode;
using zelvo_testing::TempDir;
using json = nlohmann::ordered_json;
using zelvo_testing::ErrorIs;
namespace fs = std::filesystem;

namespace {

// A value whose serialisation fails.
struct Unwritable {};
// Found by the json library through argument-dependent lookup when set_param converts the value.
// It throws so that the test can see the exception arrive as an ordinary error result.
template <class Json>
void to_json(Json&, const Unwritable&) {
  throw std::runtime_error("no serialised form");
}

}  // namespace

TEST(ConfigWrite, SetParamWritesTheWholeMappingInOrder) {
  TempDir dir;
  auto user = dir.write("config/config.yaml", "# hand-written\nB: 1\nA: old\n");
  Config config({user});
  // A replaced key keeps its position, so A stays behind B; the new keys that follow are appended
  // in the order of the calls.
  ASSERT_TRUE(config.set_param("A", std::string("new")));
  ASSERT_TRUE(config.set_param("ZELVO_LOCAL", json{{"enabled", true}, {"models", json::array({"a", "b"})}}));
  ASSERT_TRUE(config.set_param("COUNT", 3));
  // Given as text, so it must be written with quotes. A bare 42 would come back as an integer, and
  // the read as a string below would fail.
  ASSERT_TRUE(config.set_param("TEXT_NUMBER", "42"));
  // Comments of a hand-edited file are not carried over; values keep their place.
  EXPECT_EQ(read_file(user),
            "B: 1\n"
            "A: new\n"
            "ZELVO_LOCAL:\n"
            "  enabled: true\n"
            "  models:\n"
            "    - a\n"
            "    - b\n"
            "COUNT: 3\n"
            "TEXT_NUMBER: \"42\"\n");
  // Four calls, four saves.
  EXPECT_EQ(config.revision(), 4u);
  platform::ScopedEnv unset("TEXT_NUMBER", std::nullopt);
  EXPECT_EQ(config.get_param<std::string>("TEXT_NUMBER"), "42");
  // The temporary file must not outlive the save.
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "config.tmp"));
}

TEST(ConfigWrite, TheEnvironmentStillWinsAfterSetParam) {
  TempDir dir;
  Config config({dir.path() / "config.yaml"});
  platform::ScopedEnv env("ZELVO_MODEL_NAME", "from-env");
  ASSERT_TRUE(config.set_param("ZELVO_MODEL_NAME", "from-file"));
  // The save succeeds and reaches the file, but a lookup still prefers the variable.
  EXPECT_EQ(config.get_param<std::string>("ZELVO_MODEL_NAME"), "from-env");
  EXPECT_EQ(read_file(dir.path() / "config.yaml"), "ZELVO_MODEL_NAME: from-file\n");
}

TEST(ConfigWrite, OnlyTheUserFileIsWrittenAndItsDirectoryIsCreated) {
  TempDir dir;
  auto machine = dir.write("etc/config.yaml", "MACHINE: 1\nSHARED: machine\n");
  // Neither home nor zelvo exists yet, so the save has to create both levels.
  auto user = dir.path() / "home" / "zelvo" / "config.yaml";
  Config config({machine, user});
  EXPECT_TRUE(config.config_file_exists());
  // The change starts from the user file's own values and not from the merged ones. Otherwise
  // MACHINE would be copied into the user's file, and later edits of the machine file would no
  // longer get through.
  ASSERT_TRUE(config.set_param("SHARED", "user"));
  EXPECT_EQ(read_file(user), "SHARED: user\n");
  EXPECT_EQ(read_file(machine), "MACHINE: 1\nSHARED: machine\n");
  platform::ScopedEnv unset("SHARED", std::nullopt);
  EXPECT_EQ(config.get_param<std::string>("SHARED"), "user");
}

TEST(ConfigWrite, DeleteParamAlwaysRewritesTheFile) {
  TempDir dir;
  auto user = dir.path() / "config.yaml";
  Config config({user});
  // There is neither a key nor a file, yet this still counts as a save: it creates a file with an
  // empty mapping and raises the revision.
  ASSERT_TRUE(config.delete_param("MISSING"));
  EXPECT_EQ(read_file(user), "{}\n");
  EXPECT_EQ(config.revision(), 1u);
  // Written behind the back of Config, so it does not count towards the revision; the next change
  // must pick up these contents.
  dir.write("config.yaml", "A: 1\nB: 2\nC: 3\n");
  ASSERT_TRUE(config.delete_param("B"));
  EXPECT_EQ(read_file(user), "A: 1\nC: 3\n");
  ASSERT_TRUE(config.delete_param("b"));  // keys are case-sensitive
  EXPECT_EQ(read_file(user), "A: 1\nC: 3\n");
  // Three deletions, three saves, though only the one of B removed anything.
  EXPECT_EQ(config.revision(), 3u);
}

TEST(ConfigWrite, SetParamsStoresAllInOneSaveAndAnEmptyListTouchesNothing) {
  TempDir dir;
  // The primary file's directory cannot even be created: an empty list must not notice.
  auto blocker = dir.write("blocker", "a file\n");
  // The parent of this path is a regular file, so no directory can be made there.
  Config unreachable({blocker / "config.yaml"});
  EXPECT_TRUE(unreachable.set_params({}));
  EXPECT_EQ(unreachable.revision(), 0u);
  // A single entry is enough to reach the directory step, which then fails.
  EXPECT_EQ(unreachable.set_params({{"A", 1}}).error().kind(), ConfigError::Kind::DirectoryError);

  Config config({dir.path() / "config.yaml"});
  // A appears twice. The last value wins but the key keeps its first position, so the list is
  // written before B.
  ASSERT_TRUE(config.set_params({{"A", 1}, {"B", "two"}, {"A", json::array({1})}}));
  EXPECT_EQ(read_file(dir.path() / "config.yaml"), "A:\n  - 1\nB: two\n");
  // Three entries, one save.
  EXPECT_EQ(config.revision(), 1u);
}

TEST(ConfigWrite, AValueThatCannotBeWrittenWritesNothing) {
  TempDir dir;
  auto user = dir.write("config.yaml", "KEEP: 1\n");
  Config config({user});
  struct Case {
    std::expected<void, ConfigError> result;
    const char* message;
  };
  // All the attempts run while the table is being initialised, so the checks after the loop cover
  // them together. In the first one A is fine by itself, but nothing is stored because B fails.
  const Case cases[] = {
      {config.set_params({{"A", 1}, {"B", json("caf\xe9")}}), "Failed to deserialize value: text is not valid UTF-8"},
      {config.set_param("A", std::string("caf\xe9")), "Failed to deserialize value: text is not valid UTF-8"},
      {config.set_param("A", Unwritable{}), "Failed to deserialize value: no serialised form"},
  };
  for (const auto& c : cases) {
    // The error may only be read once the result is known to hold one.
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  EXPECT_EQ(read_file(user), "KEEP: 1\n");
  EXPECT_EQ(config.revision(), 0u);
}

// Keys too long for the implicit form once quoted: the next change must find them, and every
// other setting, where they were.
TEST(ConfigWrite, LongKeysAreStoredSoThatTheNextChangeKeepsEverything) {
  TempDir dir;
  auto user = dir.write("config.yaml", "KEEP: 1\n");
  Config config({user});
  // Digits need quotes to remain text. YAML allows a key in the implicit form at most 1024
  // characters, and the quotes push this one to 1026.
  const std::string digits(1024, '7');
  // Inside double quotes each of these needs an escape, so 1000 characters grow to more than 2000.
  const std::string quotes(1000, '"');
  ASSERT_TRUE(config.set_param(digits, "d"));
  ASSERT_TRUE(config.set_param(quotes, "q"));
  // This save has to read back the file with both long keys in it, which is where a badly written
  // key would cost the settings around it.
  ASSERT_TRUE(config.set_param("LAST", 2));
  auto stored = zelvo_common::parse_yaml_mapping(read_file(user));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(zelvo_common::yaml_to_json_node(*stored)->to_json(),
            (json{{"KEEP", 1}, {digits, "d"}, {quotes, "q"}, {"LAST", 2}}));
}

// A text that would not load again never replaces the file: the change fails and the file stays
// as it was, byte for byte.
TEST(ConfigWrite, AChangeThatWouldNotReadBackFailsAndKeepsTheFile) {
  TempDir dir;
  const std::string before = "# mine\nKEEP: 1\nLIST:\n  - a\n";
  auto user = dir.write("config.yaml", before);
  Config config({user});
  // The value can be written, but the text nests deeper than the parser accepts. The text is
  // therefore parsed again before it may replace the file.
  auto deep = config.set_param("DEEP", zelvo_testing::hostile::nested_value(zelvo_testing::hostile::kTooDeep[0]));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), ConfigError::Kind::DeserializeError);
  EXPECT_TRUE(deep.error().message().starts_with(
      "Failed to deserialize value: the written text does not read back: recursion limit exceeded"))
      << deep.error().message();
  EXPECT_EQ(read_file(user), before);
  EXPECT_EQ(config.revision(), 0u);

  // The failure leaves the Config usable. The comment in the file disappears only now, with the
  // first save that succeeds.
  ASSERT_TRUE(config.set_param("NEXT", 2));
  EXPECT_EQ(read_file(user), "KEEP: 1\nLIST:\n  - a\nNEXT: 2\n");
}

TEST(ConfigWrite, LinksAreFollowedOneLevelDeep) {
  TempDir dir;
  const std::string too_many = "Failed to read config file: Too many symlink levels (or a cycle) while resolving config path: ";
  // Link to a regular file: the file is replaced, the link stays.
  {
    auto real = dir.write("dotfiles/config.yaml", "A: 1\n");
    auto link = dir.path() / "a" / "config.yaml";
    fs::create_directories(link.parent_path());
    fs::create_symlink("../dotfiles/config.yaml", link);  // relative to the link's directory
    Config config({link});
    ASSERT_TRUE(config.set_param("B", 2));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), "A: 1\nB: 2\n");
    // The temporary file must not be left beside the real file either.
    EXPECT_TRUE(fs::exists(dir.path() / "dotfiles" / "config.tmp") == false);
  }
  // A dangling link gets its target created, directory included.
  {
    auto link = dir.path() / "b" / "config.yaml";
    fs::create_directories(link.parent_path());
    // Neither the file nor its two parent directories exist.
    auto target = dir.path() / "elsewhere" / "new" / "config.yaml";
    fs::create_symlink(target, link);
    Config config({link});
    ASSERT_TRUE(config.set_param("C", 3));
    EXPECT_EQ(read_file(target), "C: 3\n");
  }
  // A link to a link, and a cycle, fail without writing anything.
  {
    auto real = dir.write("c/real.yaml", "A: 1\n");
    auto middle = dir.path() / "c" / "middle.yaml";
    auto link = dir.path() / "c" / "config.yaml";
    fs::create_symlink(real, middle);
    fs::create_symlink(middle, link);
    // The target of this link is itself a link, one level more than a save follows.
    Config config({link});
    auto r = config.set_param("B", 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileError);
    EXPECT_EQ(r.error().message(), too_many + link.string());
    // The error carries a code as well as a text of its own, and the code is invalid_argument.
    EXPECT_EQ(r.error().io_error(), std::errc::invalid_argument);
    EXPECT_EQ(read_file(real), "A: 1\n");

    auto cycle = dir.path() / "c" / "cycle.yaml";
    // The link names itself, so following it once leads to a link again, and it gets the same
    // refusal as the chain above.
    fs::create_symlink("cycle.yaml", cycle);
    Config cyclic({cycle});
    EXPECT_EQ(cyclic.delete_param("X").error().message(), too_many + cycle.string());
    EXPECT_EQ(cyclic.revision(), 0u);
  }
}

TEST(ConfigWrite, ACorruptPrimaryFileIsReplacedAndAcopyKept) {
  TempDir dir;
  const std::string corrupt = "A: [1,\nB: 2\n";
  auto user = dir.write("config.yaml", corrupt);
  ::chmod(user.c_str(), 0640);
  Config config({user});
  ConfigLog log;
  ASSERT_TRUE(config.set_param("C", 3));
  // Nothing is salvaged from the damaged text, not even B, which is why the copy next to it must
  // hold the original bytes.
  EXPECT_EQ(read_file(user), "C: 3\n");
  EXPECT_EQ(read_file(dir.path() / "config.yaml.corrupt"), corrupt);
  // Guards the front() below against an empty list.
  ASSERT_FALSE(log.at("warning").empty());
  EXPECT_EQ(log.at("warning").front(),
            "Config file " + user.string() +
                " is corrupt: Failed to deserialize value: end of sequence flow not found at line 3 column 1. "
                "Starting fresh.");
  // The file keeps the access bits the user gave it.
  EXPECT_EQ(file_mode(user), 0640u);
}

// Bytes that are not UTF-8 count as a read error and not as corruption. The change is refused and
// the file kept, where a file that merely fails to parse would be replaced.
TEST(ConfigWrite, AnUnreadablePrimaryFileStopsTheChange) {
  TempDir dir;
  auto user = dir.write("config.yaml", "A: caf\xe9\n");
  Config config({user});
  auto r = config.set_param("B", 1);
  ASSERT_THAT(r, ErrorIs("Failed to read config file: stream did not contain valid UTF-8"));
  EXPECT_EQ(read_file(user), "A: caf\xe9\n");
}

TEST(ConfigWrite, ATemporaryFileLeftByAnInterruptedSaveIsReused) {
  TempDir dir;
  auto user = dir.write("config.yaml", "A: 1\n");
  // What a save that died half-way leaves behind: longer than what comes next.
  dir.write("config.tmp", "A: 1\nB: a much longer value than the next save writes\n");
  Config config({user});
  // The old contents of the temporary file must be cut off. Written over without that, the longer
  // text would leave its tail after the new line.
  ASSERT_TRUE(config.set_param("A", 2));
  EXPECT_EQ(read_file(user), "A: 2\n");
  EXPECT_FALSE(fs::exists(dir.path() / "config.tmp"));
}

TEST(ConfigWrite, ASaverWaitsWhileAnotherHoldsTheTemporaryFile) {
  TempDir dir;
  auto user = dir.path() / "config.yaml";
  Config config({user});
  // The temporary file doubles as the lock between savers, so holding it here stands for another
  // save in progress.
  auto held = platform::FileLock::acquire(dir.path() / "config.tmp", platform::FileLock::Mode::Exclusive);
  ASSERT_TRUE(held);
  // Written by the saver and read by the test thread while both run, hence atomic.
  std::atomic<bool> done{false};
  std::thread saver([&] {
    EXPECT_TRUE(config.set_param("A", 1));
    done = true;
  });
  // Gives the saver time to reach the lock. A slow machine can make this check prove less, but it
  // cannot make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  EXPECT_FALSE(fs::exists(user));
  { auto released = std::move(*held); }
  // The lock ended with the object it was moved into, at the close of the block above. Without
  // that release the saver would keep waiting and this join would not return.
  saver.join();
  EXPECT_EQ(read_file(user), "A: 1\n");
}

TEST(ConfigWrite, ConcurrentChangesInOneProcessAllLand) {
  TempDir dir;
  auto user = dir.path() / "config.yaml";
  Config config({user});
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto key = "KEY_" + std::to_string(t) + "_" + std::to_string(i);
        // Alternates between the two calls, since both read, change and write the whole file and
        // must exclude each other. Two overlapping changes would lose one of the keys.
        EXPECT_TRUE(i % 2 == 0 ? config.set_param(key, i) : config.set_params({{key, i}}));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto values = zelvo_common::parse_yaml_mapping(read_file(user));
  ASSERT_TRUE(values);
  // 8 threads with 10 distinct keys each must leave 80 entries, and the revision must likewise
  // count 80 saves.
  EXPECT_EQ(values->as_mapping().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(config.revision(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(ConfigWrite, UpdateParamChangesOneEntryOfAStoredMapping) {
  TempDir dir;
  auto user = dir.write("config.yaml",
                        "ZELVO_LOCAL_MODEL_SETTINGS:\n"
                        "  model-a:\n"
                        "    context: 4096\n"
                        "  model-b:\n"
                        "    context: 8192\n");
  Config config({user});
  auto set_model = [](std::string id, json settings) {
    // Assigns the entry as a whole, so settings it had before are dropped unless they are given
    // again.
    return [id = std::move(id), settings = std::move(settings)](json& models) { models[id] = settings; };
  };
  // The reader turns the stored value into a json object, the function edits it in place, and the
  // result is saved under the same key. Entries the function leaves alone, here model-b, are
  // written back unchanged.
  ASSERT_TRUE(config.update_param_as<json>("ZELVO_LOCAL_MODEL_SETTINGS", zelvo_common::read_json_object,
                                           set_model("model-a", {{"context", 2048}})));
  EXPECT_EQ(read_file(user),
            "ZELVO_LOCAL_MODEL_SETTINGS:\n"
            "  model-a:\n"
            "    context: 2048\n"
            "  model-b:\n"
            "    context: 8192\n");
  // A stored value of another shape, or none, starts from an empty mapping.
  dir.write("config.yaml", "ZELVO_LOCAL_MODEL_SETTINGS: broken\n");
  ASSERT_TRUE(config.update_param_as<json>("ZELVO_LOCAL_MODEL_SETTINGS", zelvo_common::read_json_object,
                                           set_model("model-c", {{"gpu", true}})));
  EXPECT_EQ(read_file(user), "ZELVO_LOCAL_MODEL_SETTINGS:\n  model-c:\n    gpu: true\n");
  // The key does not exist yet, so counting starts from zero: the first call stores 1 and the
  // second reads it back and stores 2.
  ASSERT_TRUE(config.update_param<std::int32_t>("RUNS", [](std::int32_t& n) { n += 1; }));
  ASSERT_TRUE(config.update_param<std::int32_t>("RUNS", [](std::int32_t& n) { n += 1; }));
  platform::ScopedEnv unset("RUNS", std::nullopt);
  EXPECT_EQ(config.get_param<std::int32_t>("RUNS"), 2);
}

TEST(ConfigWrite, RemoveConfigFile) {
  TempDir dir;
  auto user = dir.write("config.yaml", "A: 1\n");
  Config config({user});
  ASSERT_TRUE(config.remove_config_file());
  EXPECT_FALSE(fs::exists(user));
  // A removal changes what every later read sees; a failed one changes nothing.
  EXPECT_EQ(config.revision(), 1u);
  // Removing a file that is no longer there is reported as an error and not taken as done.
  auto again = config.remove_config_file();
  ASSERT_THAT(again, ErrorIs("Failed to read config file: No such file or directory"));
  EXPECT_EQ(config.revision(), 1u);
}
