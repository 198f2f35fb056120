/*
 * Checks the permission store against real files: a store is opened on a directory, changed, and
 * then compared both through its lookups and through the file read afresh. Lookups answer from
 * memory, while a change starts from the current file, rewrites it under a lock, and only then
 * shows in memory. A failed change must therefore leave both sides as they were. Links, concurrent
 * processes, size limits and non-regular files are set up with POSIX calls. The last tests check
 * the table parser and serializer without a store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/environment.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/hostile_files.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo/config/tests/section_test_support.hpp"
#include "zelvo/config/tool_permission_store.hpp"

using namespace zelvo::config;
using zelvo::config::test_support::ConfigLog;
using zelvo_testing::TempDir;
using zelvo_testing::read_file;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;
namespace fs = std::filesystem;
using Level = ToolPermissionLevel;

namespace {

// Returns null after recording a failure, because an ASSERT cannot be used in a function that
// returns a value. Callers must check the pointer before using it.
std::shared_ptr<ToolPermissionStore> open_ok(const fs::path& dir) {
  auto store = open_tool_permission_store(dir);
  EXPECT_THAT(store, HasValue());
  return store ? *store : nullptr;
}

// Parses the file itself instead of asking a store, so it shows what was written and not what a
// store remembers. A parse failure marks the test as failed and gives an empty table.
PermissionTable table_on_disk(const fs::path& file) {
  auto table = parse_permission_table(read_file(file));
  EXPECT_THAT(table, HasValue());
  return table ? *table : PermissionTable{};
}

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
// Comparing the full list also reveals leftover files.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Turns both outcomes into text, so that a failed comparison with "ok" prints the store's message.
std::string error_of(const std::expected<void, PermissionError>& r) { return r ? "ok" : r.error().message(); }

// The lists are in flow style, while the store writes non-empty lists in block style. A byte
// comparison with this text thus notices a rewrite even when the content is equal.
constexpr std::string_view kUserFile =
    "user:\n"
    "  always_allow: [a__one, a__two]\n"
    "  ask_before: []\n"
    "  never_allow: [b__tool]\n";

}  // namespace

TEST(ToolPermissionStore, MissingFileStartsEmptyAndTheFirstChangeCreatesIt) {
  TempDir tmp;
  auto dir = tmp.path() / "nested" / "config";
  auto store = open_ok(dir);
  ASSERT_TRUE(store);
  // Opening creates the missing directories, nested ones included, but not the file.
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / "permission.yaml"));
  EXPECT_EQ(store->path(), dir / "permission.yaml");
  // No decision is its own outcome, not ask_before.
  EXPECT_EQ(store->get_user_permission("developer__shell"), std::nullopt);

  ASSERT_EQ(error_of(store->set_user_permission("developer__shell", Level::AlwaysAllow)), "ok");
  EXPECT_EQ(read_file(dir / "permission.yaml"),
            "user:\n"
            "  always_allow:\n"
            "    - developer__shell\n"
            "  ask_before: []\n"
            "  never_allow: []\n");
  EXPECT_EQ(store->get_user_permission("developer__shell"), Level::AlwaysAllow);
  // Sections are separate: a decision made under `user` does not answer for `smart_approve`.
  EXPECT_EQ(store->get_tool_permission("smart_approve", "developer__shell"), std::nullopt);
  // The lock file stays; no temporary file is left behind.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"permission.yaml", "permission.yaml.lock"}));
}

TEST(ToolPermissionStore, CorruptFileRefusesToBuildAndIsLeftAsItIs) {
  struct Case {
    std::string text;
    std::string parser_message;
  };
  // Leaves out ask_before, so a case can use it as it stands for the missing field or put the key
  // in front twice for the duplicate.
  const std::string lists_but_ask = "  always_allow: []\n  never_allow: []\n";
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"# nothing but a comment\n\n", "EOF while parsing a value"},
      {"user:\n" + lists_but_ask, "user: missing field `ask_before`"},
      {"user:\n  always_allow: [1]\n  ask_before: []\n  never_allow: []\n",
       "user: invalid type: integer `1`, expected a string"},
      {"user:\n  always_allow: x\n  ask_before: []\n  never_allow: []\n",
       "user: invalid type: string \"x\", expected a sequence"},
      {"user: ~\n", "user: invalid type: null, expected struct PermissionConfig"},
      {"- user\n", "invalid type: sequence, expected a map"},
      {"user:\n  ask_before: []\n  ask_before: []\n" + lists_but_ask,
       "duplicate entry with key \"ask_before\" at line 3 column 3"},
      {"{}\n---\n{}\n", "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto file = tmp.write("permission.yaml", c.text);
    // The capture must exist before the store is opened, and a new one for each row keeps the
    // expected log at exactly one line.
    ConfigLog log;
    auto store = open_tool_permission_store(tmp.path());
    ASSERT_FALSE(store) << c.text;
    EXPECT_EQ(store.error().kind(), PermissionError::Kind::Corrupted);
    EXPECT_EQ(store.error().message(),
              fmt::format("Corrupted permission config at {}. Fix or remove the file to continue.", file.string()));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{fmt::format(
                  "error Failed to parse {}: {}. Refusing to start with corrupted permission config.", file.string(),
                  c.parser_message)})
        << c.text;
    EXPECT_EQ(read_file(file), c.text);
  }
}

TEST(ToolPermissionStore, CorruptFileFailsAChangeWithoutBeingReplaced) {
  TempDir tmp;
  tmp.write("permission.yaml", kUserFile);
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);
  // Another hand breaks the file after the store was built.
  auto file = tmp.write("permission.yaml", "user: [\n");
  auto r = store->set_user_permission("c__tool", Level::AlwaysAllow);
  EXPECT_EQ(error_of(r),
            fmt::format("Corrupted permission config at {}. Fix or remove the file to continue.", file.string()));
  EXPECT_EQ(read_file(file), "user: [\n");
  // Memory still holds the table from the opening: the refused tool was not added, and the earlier
  // decision for b__tool still answers.
  EXPECT_EQ(store->get_user_permission("c__tool"), std::nullopt);
  EXPECT_EQ(store->get_user_permission("b__tool"), Level::NeverAllow);

  // Both locks were released: once the file is fixed, the next change goes through.
  tmp.write("permission.yaml", kUserFile);
  ASSERT_EQ(error_of(store->set_user_permission("c__tool", Level::AlwaysAllow)), "ok");
  // The new tool comes after the two from the repaired file, which shows that the change was
  // applied to that file's content.
  EXPECT_EQ(table_on_disk(file).at("user").always_allow, (std::vector<std::string>{"a__one", "a__two", "c__tool"}));
}

TEST(ToolPermissionStore, ExtraKeysAreDroppedAndOtherSectionsKept) {
  TempDir tmp;
  auto file = tmp.write("permission.yaml",
                        "custom:\n"
                        "  always_allow: [\"123\", 'true']\n"
                        "  ask_before: []\n"
                        "  never_allow: []\n"
                        "user:\n"
                        "  note: hand-written\n"
                        "  always_allow: []\n"
                        "  ask_before: [x__y]\n"
                        "  never_allow: []\n");
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);
  // The change touches only `user`, yet the whole table is written again. The `custom` section
  // therefore turns to block style and 'true' to double quotes, and both texts keep their quotes
  // so they are not read back as a number and a boolean.
  ASSERT_EQ(error_of(store->set_user_permission("x__z", Level::NeverAllow)), "ok");
  EXPECT_EQ(read_file(file),
            "custom:\n"
            "  always_allow:\n"
            "    - \"123\"\n"
            "    - \"true\"\n"
            "  ask_before: []\n"
            "  never_allow: []\n"
            "user:\n"
            "  always_allow: []\n"
            "  ask_before:\n"
            "    - x__y\n"
            "  never_allow:\n"
            "    - x__z\n");
  EXPECT_EQ(store->get_tool_permission("custom", "123"), Level::AlwaysAllow);
}

TEST(ToolPermissionStore, HandEditedDuplicatesLookUpByPrecedence) {
  TempDir tmp;
  tmp.write("permission.yaml",
            "user:\n"
            "  always_allow: [in_never_too, in_ask_too, allowed, in_all]\n"
            "  ask_before: [in_ask_too, asked, in_all]\n"
            "  never_allow: [in_never_too, in_all]\n");
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);
  // never_allow wins over always_allow, which wins over ask_before: in_all stands in all three
  // lists and gives NeverAllow, in_ask_too stands in the last two and gives AlwaysAllow. Names
  // must match exactly, including case and trailing blanks.
  const std::pair<const char*, std::optional<Level>> cases[] = {
      {"in_never_too", Level::NeverAllow}, {"in_ask_too", Level::AlwaysAllow}, {"in_all", Level::NeverAllow},
      {"allowed", Level::AlwaysAllow},     {"asked", Level::AskBefore},        {"Allowed", std::nullopt},
      {"allowed ", std::nullopt},          {"missing", std::nullopt},
  };
  for (const auto& [tool, level] : cases) EXPECT_EQ(store->get_user_permission(tool), level) << tool;
  // An unknown section gives no decision and does not fall back to `user`.
  EXPECT_EQ(store->get_tool_permission("no_such_section", "allowed"), std::nullopt);
}

TEST(ToolPermissionStore, SettingMovesTheToolToTheEndOfOneList) {
  TempDir tmp;
  auto file = tmp.write("permission.yaml", kUserFile);
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);

  // b__tool leaves never_allow as it joins always_allow, so a tool stands in one list of its
  // section after a change.
  ASSERT_EQ(error_of(store->set_user_permission("b__tool", Level::AlwaysAllow)), "ok");
  EXPECT_EQ(table_on_disk(file).at("user"),
            (PermissionConfig{{"a__one", "a__two", "b__tool"}, {}, {}}));
  // Setting the level a tool already has still moves it: a__one goes from the front of the list to
  // its end.
  ASSERT_EQ(error_of(store->set_user_permission("a__one", Level::AlwaysAllow)), "ok");
  EXPECT_EQ(table_on_disk(file).at("user"),
            (PermissionConfig{{"a__two", "b__tool", "a__one"}, {}, {}}));
  // The section is created by its first change, and the same tool keeps its separate entry under
  // `user`.
  ASSERT_EQ(error_of(store->set_tool_permission("smart_approve", "a__one", Level::AskBefore)), "ok");
  auto table = table_on_disk(file);
  EXPECT_EQ(table.at("smart_approve"), (PermissionConfig{{}, {"a__one"}, {}}));
  EXPECT_EQ(table.at("user").always_allow.back(), "a__one");
  EXPECT_EQ(store->get_tool_permission("smart_approve", "a__one"), Level::AskBefore);
  EXPECT_EQ(store->get_user_permission("b__tool"), Level::AlwaysAllow);
}

TEST(ToolPermissionStore, RemovingAnExtensionDropsOnlyItsPrefixedTools) {
  TempDir tmp;
  // Names around the edge of the prefix, which is the extension name plus two underscores.
  // `developer` lacks the underscores and `developer_tools__x` has only one at that place, so both
  // stay; a bare `developer__` matches and goes.
  const std::string lists =
      "  always_allow: [developer__shell, developer, dev__shell]\n"
      "  ask_before: [developer__, developer_tools__x]\n"
      "  never_allow: [developer__text_editor]\n";
  auto file = tmp.write("permission.yaml", "user:\n" + lists + "smart_approve:\n" + lists);
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);

  // An empty name changes nothing. The flow-style text is still there byte for byte, so the file
  // was not even rewritten.
  ASSERT_EQ(error_of(store->remove_extension_permissions("")), "ok");
  EXPECT_EQ(read_file(file), "user:\n" + lists + "smart_approve:\n" + lists);

  ASSERT_EQ(error_of(store->remove_extension_permissions("developer")), "ok");
  // The removal covers both sections, not just `user`, and keeps a section whose lists have
  // shrunk.
  const PermissionConfig kept{{"developer", "dev__shell"}, {"developer_tools__x"}, {}};
  EXPECT_EQ(table_on_disk(file), (PermissionTable{{"smart_approve", kept}, {"user", kept}}));
  EXPECT_EQ(store->get_user_permission("developer__shell"), std::nullopt);
  EXPECT_EQ(store->get_user_permission("developer"), Level::AlwaysAllow);
}

TEST(ToolPermissionStore, RemovingWithoutAFileWritesAnEmptyMapping) {
  TempDir tmp;
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);
  // Unlike the empty name, a real name writes the file even when there is nothing to remove.
  ASSERT_EQ(error_of(store->remove_extension_permissions("developer")), "ok");
  EXPECT_EQ(read_file(tmp.path() / "permission.yaml"), "{}\n");
}

TEST(ToolPermissionStore, SymbolicLinkStaysAndItsTargetIsRewritten) {
  for (bool relative : {true, false}) {
    TempDir tmp;
    auto target = tmp.write("elsewhere/perms.yaml", kUserFile);
    auto dir = tmp.path() / "config";
    fs::create_directories(dir);
    // The relative target starts at the link's own directory, `config`, so the store must resolve
    // it from there and not from the working directory.
    fs::create_symlink(relative ? fs::path("../elsewhere/perms.yaml") : target, dir / "permission.yaml");

    auto store = open_ok(dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get_user_permission("b__tool"), Level::NeverAllow);
    ASSERT_EQ(error_of(store->set_user_permission("b__tool", Level::AskBefore)), "ok");

    EXPECT_TRUE(fs::is_symlink(dir / "permission.yaml")) << relative;
    EXPECT_EQ(table_on_disk(target).at("user"), (PermissionConfig{{"a__one", "a__two"}, {"b__tool"}, {}}));
    // The lock file stands beside the target, not beside the link, so stores that reach one file
    // through different links meet at the same lock.
    EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"perms.yaml", "perms.yaml.lock"}));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"permission.yaml"});
  }
}

TEST(ToolPermissionStore, SmartApproveResultsRecordOnlyToolsNotReadOnly) {
  TempDir tmp;
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);
  // The second member is optional: true means read-only and nullopt means undecided. Only an
  // explicit false is recorded.
  const SmartApproveVerdict harmless[] = {{"dev__read", true}, {"dev__unsure", std::nullopt}};
  ASSERT_EQ(error_of(store->record_smart_approve_results(harmless)), "ok");
  // Nothing qualified: neither the file nor its lock file was touched.
  EXPECT_TRUE(names_in(tmp.path()).empty());

  // Written after the store was opened, so the next change must pick up these entries from the
  // file.
  tmp.write("permission.yaml",
            "smart_approve:\n"
            "  always_allow: [dev__later]\n"
            "  ask_before: [dev__old]\n"
            "  never_allow: []\n");
  const SmartApproveVerdict mixed[] = {
      {"dev__write", false}, {"dev__read", true}, {"dev__unsure", std::nullopt}, {"dev__later", false}};
  ASSERT_EQ(error_of(store->record_smart_approve_results(mixed)), "ok");
  // dev__later leaves always_allow, and new entries follow dev__old in the order of the verdicts.
  EXPECT_EQ(table_on_disk(store->path()),
            (PermissionTable{{"smart_approve", {{}, {"dev__old", "dev__write", "dev__later"}, {}}}}));
  EXPECT_EQ(store->get_tool_permission("smart_approve", "dev__later"), Level::AskBefore);
  EXPECT_EQ(store->get_tool_permission("smart_approve", "dev__read"), std::nullopt);
  EXPECT_EQ(store->get_user_permission("dev__write"), std::nullopt);
}

TEST(ToolPermissionStore, AChangeStartsFromTheFileNotFromMemory) {
  TempDir tmp;
  // Both stores open before there is a file, so each starts with an empty table in memory.
  auto first = open_ok(tmp.path());
  auto second = open_ok(tmp.path());
  ASSERT_TRUE(first && second);
  ASSERT_EQ(error_of(first->set_user_permission("x__one", Level::AlwaysAllow)), "ok");
  EXPECT_EQ(second->get_user_permission("x__one"), std::nullopt);  // memory only until its own change
  ASSERT_EQ(error_of(second->set_user_permission("x__two", Level::NeverAllow)), "ok");
  // Its own change made the second store read the file again, which brought in x__one. Had it
  // written from memory, the first store's decision would have been lost.
  EXPECT_EQ(second->get_user_permission("x__one"), Level::AlwaysAllow);
  EXPECT_EQ(table_on_disk(first->path()).at("user"), (PermissionConfig{{"x__one"}, {}, {"x__two"}}));
}

TEST(ToolPermissionStore, TwoProcessesChangingAtOnceBothLand) {
  TempDir tmp;
  constexpr int kTools = 25;
  // The pipe serves only as a starting gate: nothing is ever written to it, and closing its write
  // end is the signal.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must close its own copy of the write end, or its read would never see end of file.
    // It leaves through _exit, so it neither runs the destructors of this test nor goes on with
    // the remaining tests.
    if (child == 0) {
      ::close(start[1]);
      // Exit codes tell the failing step: 2 for the gate, 3 for opening the store, 4 for a change.
      char c;
      // Both wait for one signal so that their changes overlap.
      if (::read(start[0], &c, 1) != 0) ::_exit(2);
      auto store = open_tool_permission_store(tmp.path());
      if (!store) ::_exit(3);
      for (int i = 0; i < kTools; ++i) {
        auto level = i % 2 == 0 ? Level::AlwaysAllow : Level::NeverAllow;
        if (!(*store)->set_user_permission(fmt::format("p{}__tool{}", p, i), level)) ::_exit(4);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);  // end of file releases both children at once
  // Both children must have ended before the file is read, and waiting also collects their exit
  // status.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kTools; ++i) {
      auto level = i % 2 == 0 ? Level::AlwaysAllow : Level::NeverAllow;
      EXPECT_EQ(store->get_user_permission(fmt::format("p{}__tool{}", p, i)), level) << p << " " << i;
    }
  }
  auto user = table_on_disk(store->path()).at("user");
  // The lookups above would miss a tool listed twice, so the entries are counted too. Each child
  // adds 13 allowed and 12 refused tools, 26 and 24 together, which makes 50.
  EXPECT_EQ(user.always_allow.size() + user.never_allow.size(), 2u * kTools);
}

TEST(ToolPermissionStore, FailedChangesLeaveMemoryAndFileAsTheyWere) {
  TempDir tmp;
  auto file = tmp.write("permission.yaml", kUserFile);
  auto store = open_ok(tmp.path());
  ASSERT_TRUE(store);

  // The byte 0xff cannot occur in UTF-8, so the change fails while the text is being made, before
  // the file is replaced.
  EXPECT_EQ(error_of(store->set_user_permission("bad\xff", Level::AlwaysAllow)),
            "Failed to serialize permission config: text is not valid UTF-8");
  EXPECT_EQ(store->get_user_permission("bad\xff"), std::nullopt);

  {
    // A write that the file-size limit cuts short.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
    // store can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // The tool name alone takes 203 bytes, so the new content cannot fit into 64. Only the soft
    // limit is lowered, since it can be raised again up to the unchanged hard limit without
    // privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is only kept here and checked once limit and signal handler are restored, so the
    // test's own output does not run into the limit.
    auto r = store->set_user_permission("c__" + std::string(200, 'x'), Level::AskBefore);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(error_of(r), "Failed to write to permission.yaml: File too large");
  }
  EXPECT_EQ(read_file(file), kUserFile);
  // The half-written temporary file is gone as well; only the lock file has joined the permission
  // file.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"permission.yaml", "permission.yaml.lock"}));
  EXPECT_EQ(store->get_user_permission("a__one"), Level::AlwaysAllow);

  // A link whose target directory is missing: the lock file cannot be made beside the target.
  fs::remove(file);
  fs::create_symlink("missing/perms.yaml", file);
  EXPECT_EQ(error_of(store->set_user_permission("a__one", Level::NeverAllow)),
            "Failed to open permission.yaml lock file: No such file or directory");
  EXPECT_EQ(store->get_user_permission("a__one"), Level::AlwaysAllow);

  // The configuration directory replaced by a plain file.
  fs::remove_all(tmp.path());
  // The directory's path now names a file, so looking up permission.yaml below it fails before any
  // lock is taken.
  std::ofstream(tmp.path()) << "not a directory";
  EXPECT_EQ(error_of(store->set_user_permission("a__one", Level::NeverAllow)),
            "Failed to inspect permission.yaml: Not a directory");
}

TEST(ToolPermissionStore, BuildFailures) {
  TempDir tmp;
  auto plain = tmp.write("plain", "x");
  // A directory cannot be made below a plain file. Only the start of the message is compared, as
  // the rest is left open here.
  auto not_a_dir = open_tool_permission_store(plain / "config");
  ASSERT_FALSE(not_a_dir);
  EXPECT_EQ(not_a_dir.error().kind(), PermissionError::Kind::CreateConfigDirectory);
  EXPECT_TRUE(not_a_dir.error().message().starts_with("Failed to create config directory: ")) << not_a_dir.error().message();

  // A directory in place of the permission file passes the creation step and fails at reading.
  fs::create_directories(tmp.path() / "odd" / "permission.yaml");
  auto directory = open_tool_permission_store(tmp.path() / "odd");
  ASSERT_THAT(directory, ErrorIs("Failed to read permission.yaml: Is a directory"));
}

TEST(ToolPermissionStore, APermissionFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  for (auto kind : {zelvo_testing::hostile::FileKind::Fifo, zelvo_testing::hostile::FileKind::Device}) {
    SCOPED_TRACE(std::string(zelvo_testing::hostile::file_kind_name(kind)));
    TempDir tmp;
    const auto file = tmp.path() / "permission.yaml";
    zelvo_testing::hostile::make_non_regular_file(kind, file);
    // A default-constructed expected holds a null pointer as its value, not an error, so the check
    // below fails if the call never assigns a result.
    std::expected<std::shared_ptr<ToolPermissionStore>, PermissionError> store;
    // Opening a FIFO for reading normally waits for a writer, and none comes here; the call has to
    // return without one.
    EXPECT_TRUE(zelvo_testing::hostile::returns_in_time(file, [&] { store = open_tool_permission_store(tmp.path()); }));
    EXPECT_THAT(store, ErrorIs("Failed to read permission.yaml: not a regular file"));
  }
}

TEST(ToolPermissionStore, ProcessStoreLivesInTheConfigDirectoryAndIsShared) {
  TempDir tmp;
  // The root must be set before the first call, because later calls hand out the same store with
  // the path it was built with.
  platform::ScopedEnv root("ZELVO_PATH_ROOT", tmp.path().string());
  auto store = default_tool_permission_store();
  ASSERT_THAT(store, HasValue());
  EXPECT_EQ((*store)->path(), tmp.path() / "config" / "permission.yaml");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "config"));
  auto again = default_tool_permission_store();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), store->get());
}

// A section's lists are read in document order: the first bad value is reported, before a bad
// value of a list declared earlier that stands later, and before a missing list.
TEST(ToolPermissionStore, FirstBadValueInASectionWins) {
  // An empty mapping is no empty list: `ask_before: {}` is a type error, and it is reported ahead
  // of the two lists that are missing.
  const std::pair<const char*, const char*> cases[] = {
      {"user:\n  never_allow: [1]\n  always_allow: x\n", "user: invalid type: integer `1`, expected a string"},
      {"user:\n  ask_before: {}\n", "user: invalid type: map, expected a sequence"},
      {"user:\n  never_allow: []\n  always_allow: []\n", "user: missing field `ask_before`"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(parse_permission_table(text).error(), error) << text;
}

// Tables written and read back: the same table.
TEST(ToolPermissionStore, WrittenTablesReadBackEqual) {
  // Covers what a writer could easily lose: a table without sections, a section whose lists are
  // all empty, and texts such as "true", "5" and "" that need quotes to remain text.
  const PermissionTable tables[] = {
      {},
      {{"user", PermissionConfig{}}},
      {{"user", PermissionConfig{{"a", "b"}, {"c"}, {}}}, {"ext__x", PermissionConfig{{}, {}, {"true", "5", "", "a b"}}}},
  };
  for (const auto& table : tables) {
    auto text = serialize_permission_table(table);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(parse_permission_table(*text), table) << *text;
  }
}
