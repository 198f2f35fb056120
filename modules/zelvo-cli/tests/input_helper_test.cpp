/*
 * Exercises the line editor's helper, which completes slash commands, their arguments, file names
 * and skills and supplies the input hint, and then the loading and saving of command history. The
 * helper reads a shared cache of providers, models, prompts and hint state, so tests steer it by
 * editing that cache, and one test sees the helper write back to it. Completion results hold a
 * start offset and replacement texts, and an empty candidate list means nothing to offer. History
 * tests redirect the path root to a temporary directory and capture warnings as text.
 */
#include "zelvo-cli/session/completion/input_helper.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "zelvo-cli/session/completion/history_file.hpp"
#include "zelvo-cli/session/output/stdout_writer.hpp"

namespace zelvo_cli {
namespace {

// An environment variable set (or unset) for the length of a test.
class ScopedEnv {
 public:
  // The old value is copied into a string because the pointer from getenv may stop being valid
  // once setenv runs. name is kept as a bare pointer, so it has to outlive the object; the callers
  // pass literals. A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // A variable that was not set before is removed again, which is different from leaving it set to
  // an empty string.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Changes the process-wide working directory and restores it on destruction. Declare it after the
// temporary directory it enters, so that the process has left before that directory is deleted.
class CurrentDir {
 public:
  explicit CurrentDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CurrentDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// The gaps matter to the cases: openrouter has no model entry and anthropic an empty one,
// summarize has an entry without argument details, and sum-up has no entry at all. For review,
// path is marked true and depth false, which shows in the order they are offered.
std::shared_ptr<SharedCompletionCache> filled_cache() {
  auto shared = std::make_shared<SharedCompletionCache>();
  auto& cache = shared->cache;
  cache.provider_names = {"openai", "openrouter", "anthropic"};
  cache.current_provider = "openai";
  cache.models["openai"] = {"gpt-4o", "gpt-4.1", "o3"};
  cache.models["anthropic"] = {};
  cache.prompts["dev"] = {"summarize", "review"};
  cache.prompts["docs"] = {"sum-up"};
  cache.prompt_info["review"] = std::vector<PromptArgumentInfo>{{"path", true, std::nullopt}, {"depth", false, std::nullopt}};
  cache.prompt_info["summarize"] = std::nullopt;
  return shared;
}

std::vector<std::string> replacements(const CompletionResult& result) {
  std::vector<std::string> out;
  for (const auto& c : result.candidates) out.push_back(c.replacement);
  return out;
}

// start is the byte offset from which the replacement text takes over the line; anything before it
// stays as typed.
struct CompleteCase {
  std::string line;
  std::size_t start;
  std::vector<std::string> replacements;
};

TEST(InputHelperTest, CompletesSlashCommandsAndTheirArguments) {
  InputHelper helper(filled_cache());
  // Offsets point at the word being completed: in "/mode SM" the word starts at 6. Where nothing
  // fits, start equals the length of the line. Command names are case-sensitive ("/Mo" finds
  // nothing) but mode names are not. For review, path= is offered alone until it is given, then
  // depth=, and an argument already present is not offered again. Without --provider, models come
  // from the current provider, openai.
  const std::vector<CompleteCase> cases = {
      {"/mo", 0, {"/mode ", "/model "}},
      {"/Mo", 3, {}},
      {"/ex", 0, {"/exit ", "/extension "}},
      {"/mode ", 6, {"auto ", "approve ", "smart_approve ", "chat "}},
      {"/mode SM", 6, {"smart_approve "}},
      {"/mode auto x", 12, {}},
      {"/prompt ", 8, {"summarize ", "review ", "sum-up "}},
      {"/prompt sum", 8, {"summarize", "sum-up"}},
      {"/prompt review ", 15, {"path="}},
      {"/prompt review path=x ", 22, {"depth="}},
      {"/prompt review path=x depth=2 ", 30, {}},
      {"/prompt review de", 15, {"depth="}},
      {"/prompt review depth=1 pa", 23, {"path="}},
      {"/prompt review --i", 15, {"--info"}},
      {"/prompt review --x", 18, {}},
      {"/prompt review path=x", 21, {}},
      {"/prompt review =x", 17, {}},
      {"/prompt summarize ", 18, {}},
      {"/prompt unknown ", 16, {}},
      {"/prompts ", 9, {"--extension "}},
      {"/prompts --ex", 9, {"--extension "}},
      {"/prompts foo", 12, {}},
      {"/prompts --extension dev", 24, {}},
      {"/model --pro", 7, {"--provider "}},
      {"/model --provider", 17, {}},
      {"/model --providerx", 18, {}},
      {"/model --provider ", 18, {"openai ", "openrouter ", "anthropic "}},
      {"/model --provider op", 18, {"openai ", "openrouter "}},
      {"/model --provider openai ", 25, {"gpt-4o ", "gpt-4.1 ", "o3 "}},
      {"/model --provider openai gpt-4.", 25, {"gpt-4.1 "}},
      {"/model --provider nobody ", 25, {}},
      {"/model gp", 7, {"gpt-4o ", "gpt-4.1 "}},
      {"/model ", 7, {"gpt-4o ", "gpt-4.1 ", "o3 "}},
      {"/status now", 11, {}},
      {"/t x", 4, {}},
  };
  for (const auto& c : cases) {
    auto result = helper.complete(c.line, c.line.size());
    // Stops the test here, because the result is dereferenced on the next lines.
    ASSERT_TRUE(result) << c.line;
    EXPECT_EQ(result->start, c.start) << c.line;
    EXPECT_EQ(replacements(*result), c.replacements) << c.line;
  }
}

TEST(InputHelperTest, SlashAloneListsEveryCommandInByteOrder) {
  InputHelper helper(filled_cache());
  auto result = helper.complete("/", 1);
  ASSERT_TRUE(result);
  std::vector<std::string> names;
  for (const auto& c : result->candidates) {
    names.push_back(c.display);
    // The trailing space lets the user go straight on to the arguments; it is inserted but not
    // displayed.
    EXPECT_EQ(c.replacement, c.display + " ");
  }
  // In byte order "?" sorts before the letters, and "/prompt" before the longer "/prompts".
  const std::vector<std::string> expected = {"/?",     "/builtin", "/clear", "/compact", "/doctor", "/exit",  "/extension",
                                             "/goal",  "/grind",   "/help",  "/mode",    "/model",  "/new",   "/prompt",
                                             "/prompts", "/quit",  "/skills", "/status", "/t"};
  EXPECT_EQ(names, expected);
}

TEST(InputHelperTest, NothingWhenTheCursorIsNotAtTheEnd) {
  InputHelper helper(filled_cache());
  auto result = helper.complete("/mo", 1);
  ASSERT_TRUE(result);
  // With the cursor inside the line, start is the cursor position and not the end of the line.
  EXPECT_EQ(result->start, 1U);
  EXPECT_TRUE(result->candidates.empty());
}

TEST(InputHelperTest, CurrentProviderFallsBackToTheConfiguredOne) {
  auto cache = filled_cache();
  // An empty current provider makes the helper look at ZELVO_PROVIDER. Of the openai models, "o"
  // fits just o3.
  cache->cache.current_provider.clear();
  InputHelper helper(cache);
  {
    ScopedEnv provider("ZELVO_PROVIDER", "openai");
    auto result = helper.complete("/model o", 8);
    ASSERT_TRUE(result);
    EXPECT_EQ(replacements(*result), (std::vector<std::string>{"o3 "}));
  }
  // The inner override has already been undone here, so this one starts from the original
  // environment. With no provider from either source there are no models to offer.
  ScopedEnv none("ZELVO_PROVIDER", nullptr);
  auto result = helper.complete("/model o", 8);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->candidates.empty());
}

TEST(InputHelperTest, CompletesFileNamesInPlainLines) {
  zelvo_testing::TempDir dir;
  dir.write("src/main.cpp", "");
  dir.write("src/map.hpp", "");
  dir.write("src/other.cpp", "");
  dir.write("src/.hidden", "");
  dir.write("docs/readme", "");
  CurrentDir here(dir.path());
  InputHelper helper(filled_cache());

  auto in_src = helper.complete("look at src/ma", 14);
  ASSERT_TRUE(in_src);
  // The directory part stays in place: the offset 12 lies behind "src/", and the replacements are
  // bare file names.
  EXPECT_EQ(in_src->start, 12U);
  EXPECT_EQ(replacements(*in_src), (std::vector<std::string>{"main.cpp", "map.hpp"}));

  auto here_list = helper.complete("look at ", 8);
  ASSERT_TRUE(here_list);
  EXPECT_EQ(here_list->start, 8U);
  // Directories end in a slash, so completion can carry on into them, and the names come sorted.
  EXPECT_EQ(replacements(*here_list), (std::vector<std::string>{"docs/", "src/"}));

  auto hidden = helper.complete("src/.h", 6);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(replacements(*hidden), (std::vector<std::string>{".hidden"}));

  // Empty and blank lines, option words, words with "=", a lone slash and missing directories
  // bring no file names, and start stays at the end of the line.
  for (const std::string line : {"", "   ", "run --flag", "set a=b", "say /", "missing/dir/x"}) {
    auto result = helper.complete(line, line.size());
    ASSERT_TRUE(result) << line;
    EXPECT_TRUE(result->candidates.empty()) << line;
    EXPECT_EQ(result->start, line.size()) << line;
  }
}

TEST(InputHelperTest, CompletesSkillsWithoutRegardToLetterCase) {
  std::filesystem::path asked;
  // The skill source is passed in as a function, so the test can supply names and record which
  // directory it was asked about.
  InputHelper helper(filled_cache(), [&](const std::filesystem::path& cwd) {
    asked = cwd;
    return std::vector<std::string>{"Rust-Style", "python", "review"};
  });
  auto result = helper.complete("/skills python R", 16);
  ASSERT_TRUE(result);
  // Just the last word is replaced: "/skills " takes 8 bytes and "python " 7, so it starts at 15.
  // "R" matches both "Rust-Style" and "review".
  EXPECT_EQ(result->start, 15U);
  EXPECT_EQ(replacements(*result), (std::vector<std::string>{"Rust-Style ", "review "}));
  EXPECT_EQ(asked, std::filesystem::current_path());
}

TEST(InputHelperTest, NewlineKeyReadsTheConfiguredCharacter) {
  // The first character counts and is lowered, so "kx" gives k, and "é" is read as one character
  // although it takes two bytes. Missing or empty values fall back to j, as do m and c: terminals
  // send Ctrl+M as Enter, and Ctrl+C is the interrupt key.
  const std::vector<std::pair<std::optional<std::string>, char32_t>> cases = {
      {std::nullopt, 'j'}, {"", 'j'}, {"m", 'j'}, {"M", 'j'}, {"c", 'j'}, {"C", 'j'},
      {"K", 'k'},          {"kx", 'k'}, {"1", '1'}, {"é", U'é'},
  };
  for (const auto& [value, key] : cases) EXPECT_EQ(newline_key_of(value), key) << value.value_or("<unset>");
  EXPECT_EQ(newline_key_label('k'), "K");
  EXPECT_EQ(newline_key_label('1'), "1");
}

TEST(InputHelperTest, HintFollowsTheHintState) {
  auto cache = filled_cache();
  InputHelper helper(cache);
  {
    ScopedEnv key("ZELVO_CLI_NEWLINE_KEY", nullptr);
    EXPECT_EQ(helper.input_hint(""), "Enter to send · Ctrl+J newline");
  }
  {
    ScopedEnv key("ZELVO_CLI_NEWLINE_KEY", "k");
    EXPECT_EQ(helper.input_hint(""), "Enter to send · Ctrl+K newline");
  }
  // The helper shares this cache, so a state set here shows in the next hint without building a
  // new helper.
  cache->cache.hint = HintState::Interrupted;
  EXPECT_EQ(helper.input_hint(""), "Interrupted, what should Pelloran work on instead?");
  cache->cache.hint = HintState::ExitArmed;
  EXPECT_EQ(helper.input_hint(""), "Press Ctrl+C again to exit, or type new instructions to continue");
  // Typing disarms it.
  EXPECT_EQ(helper.input_hint("x"), std::nullopt);
  // Asking for a hint with text on the line has a side effect: the armed exit goes back to Ready,
  // so a later Ctrl+C starts over.
  EXPECT_EQ(cache->cache.hint, HintState::Ready);
  EXPECT_EQ(helper.highlight_hint("hint"), "\x1b[2mhint\x1b[0m");
}

// --- the history file -----------------------------------------------------------------------------

class HistoryPlacementTest : public ::testing::Test {
 protected:
  // The order of the members matters: path_root reads root's path, and capture refers to both
  // streams, so it is declared last and destroyed first.
  zelvo_testing::TempDir root;
  ScopedEnv path_root{"ZELVO_PATH_ROOT", root.path().c_str()};
  std::ostringstream out;
  std::ostringstream err;
  output::OutputCapture capture{out, err};
};

TEST_F(HistoryPlacementTest, PathsAreInTheStateAndConfigurationDirectories) {
  auto paths = history_paths();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->current, root.path() / "state" / "history.txt");
  EXPECT_EQ(paths->old, root.path() / "config" / "history.txt");
}

TEST_F(HistoryPlacementTest, OldFileIsReadOnceAndGoneAfterTheFirstSave) {
  const auto old_file = root.write("config/history.txt", "#V2\nfirst\nsecond\n");
  LineEditor editor;
  // Nothing exists under state yet, so the entries come from the old file in config.
  load_history(editor);
  EXPECT_EQ(std::vector<std::string>(editor.history().entries().begin(), editor.history().entries().end()),
            (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "state"));  // made for the save
  editor.history().add("third");
  save_history(editor);
  // The old file goes away on saving, not on loading, so the entries are on disk in the new place
  // first. The reload then finds the two old entries and the added one.
  EXPECT_FALSE(std::filesystem::exists(old_file));
  LineEditor next;
  load_history(next);
  EXPECT_EQ(next.history().size(), 3U);
  EXPECT_EQ(err.str(), "");
}

TEST_F(HistoryPlacementTest, CurrentFileWinsOverTheOldOne) {
  root.write("config/history.txt", "#V2\nold\n");
  root.write("state/history.txt", "#V2\nnew\n");
  LineEditor editor;
  load_history(editor);
  // The two files are not merged; the old one is ignored as soon as a current one exists.
  ASSERT_EQ(editor.history().size(), 1U);
  EXPECT_EQ(editor.history().entries().front(), "new");
}

TEST_F(HistoryPlacementTest, UnreadableHistoryWarnsAndLeavesItEmpty) {
  // A directory where the file should be makes reading fail whatever the user's permissions are.
  std::filesystem::create_directories(root.path() / "state" / "history.txt");
  LineEditor editor;
  load_history(editor);
  EXPECT_EQ(editor.history().size(), 0U);
  EXPECT_EQ(err.str(), "Warning: Failed to load command history: Is a directory\n");
}

TEST_F(HistoryPlacementTest, FailedSaveWarnsAndKeepsTheOldFile) {
  const auto old_file = root.write("config/history.txt", "#V2\nold\n");
  // A plain file named state stands where the directory belongs, so the directory cannot be
  // created and the later save has nowhere to write.
  root.write("state", "a file where the directory should be");
  LineEditor editor;
  load_history(editor);
  // rfind with position 0 tests for a prefix, since the text after it comes from the system and
  // may differ.
  EXPECT_EQ(err.str().rfind("Warning: Failed to create history directory: ", 0), 0U) << err.str();
  EXPECT_EQ(editor.history().size(), 1U);  // the old file is still read
  // Empties the captured text, so the next prefix check sees the save's warning and not the one
  // from loading.
  err.str("");
  save_history(editor);
  EXPECT_EQ(err.str().rfind("Warning: Failed to save command history: ", 0), 0U) << err.str();
  // Since nothing was saved, the old file is still the one copy of the history and must survive.
  EXPECT_TRUE(std::filesystem::exists(old_file));
}

}  // namespace
}  // namespace zelvo_cli
