/*
 * Runs the session sub-commands, the session picker and their helper routines, and checks printed
 * text, prompts shown and rows stored. SessionCommandTest keeps a real store in a temporary
 * directory, creates sessions through the library and then sets times or ids with plain SQL. Its
 * run() hands a command the store, two string streams and a ScriptedPrompts object, and waits for
 * the result. Answers must be queued before the command runs, because a prompt takes its answer
 * from the queue at once. Output gathers in the same streams over a whole test, so a test that
 * runs several commands clears them or searches in them.
 */
#include "zelvo-cli/commands/session_command.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/terminal_prompt.hpp"
#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo-cli/commands/session_picker.hpp"
#include "zelvo-cli/commands/session_routines.hpp"
#include "zelvo/prompt_template.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_listing.hpp"

namespace zelvo_cli {
namespace {

namespace fs = std::filesystem;
namespace session = zelvo::session;
using platform::PromptItem;
using session::Session;
using session::SessionType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zelvo::config::ZelvoMode;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;
using zelvo_testing::run_async;
using zelvo_testing::TempDir;
namespace cmd = session_commands;

// Prompts answered by the test: each call takes the next scripted answer of its kind, which
// may look at the items offered. A call with no answer left fails the test.
class ScriptedPrompts final : public platform::TerminalPrompts {
 public:
  // One prompt as it was shown. `initial` carries meaning for a confirm; the other kinds store
  // false there.
  struct Asked {
    std::string kind;
    std::string title;
    std::vector<PromptItem> items;
    bool initial = false;
  };
  using SelectAnswer = std::function<std::expected<std::string, std::string>(const std::vector<PromptItem>&)>;
  using MultiAnswer =
      std::function<std::expected<std::vector<std::string>, std::string>(const std::vector<PromptItem>&)>;
  using ConfirmAnswer = std::function<std::expected<bool, std::string>()>;

  // Each kind has its own queue, so the queues do not check how prompts of different kinds follow
  // one another. `asked` is the one record of that order.
  std::deque<SelectAnswer> selects;
  std::deque<MultiAnswer> multiselects;
  std::deque<ConfirmAnswer> confirms;
  std::vector<Asked> asked;

  // The prompt is recorded before the queue is checked, so an unexpected prompt also shows up in
  // `asked`. The answer is taken off the queue before it is called, which uses it up even when it
  // returns an error.
  std::expected<std::string, std::string> select(std::string title, std::vector<PromptItem> items) override {
    asked.push_back({"select", title, items, false});
    if (selects.empty()) return unscripted();
    auto answer = std::move(selects.front());
    selects.pop_front();
    return answer(items);
  }
  std::expected<std::vector<std::string>, std::string> multiselect(std::string title,
                                                                   std::vector<PromptItem> items) override {
    asked.push_back({"multiselect", title, items, false});
    if (multiselects.empty()) return unscripted();
    auto answer = std::move(multiselects.front());
    multiselects.pop_front();
    return answer(items);
  }
  std::expected<bool, std::string> confirm(std::string question, bool initial) override {
    asked.push_back({"confirm", question, {}, initial});
    if (confirms.empty()) return unscripted();
    auto answer = std::move(confirms.front());
    confirms.pop_front();
    return answer();
  }
  // Has no queue of answers, so a command that asks for free text fails the test.
  std::expected<std::string, std::string> input(std::string question) override {
    asked.push_back({"input", question, {}, false});
    return unscripted();
  }

  // The lambda holds its own copy of the answer, so a temporary such as std::unexpected(...) may
  // be passed in.
  void answer_confirm(std::expected<bool, std::string> answer) {
    confirms.push_back([answer] { return answer; });
  }

 private:
  // Records a non-fatal failure and returns an error, so the command under test gets a reply and
  // can finish instead of waiting on a terminal.
  static std::unexpected<std::string> unscripted() {
    ADD_FAILURE() << "a prompt was shown that the test did not expect";
    return std::unexpected(std::string("unscripted prompt"));
  }
};

// The value of the item whose label contains `text`.
std::string item_with(const std::vector<PromptItem>& items, std::string_view text) {
  for (const auto& item : items) {
    if (item.label.find(text) != std::string::npos) return item.value;
  }
  // ADD_FAILURE is used because a fatal ASSERT cannot stand in a function that returns a value.
  // The empty result then goes back to the caller as the chosen value.
  ADD_FAILURE() << "no item shows " << text;
  return {};
}

std::vector<std::string> labels_of(const std::vector<PromptItem>& items) {
  std::vector<std::string> labels;
  for (const auto& item : items) labels.push_back(item.label);
  return labels;
}

// A real store in a temporary directory, sessions made in it with chosen times.
class SessionCommandTest : public ::testing::Test {
 protected:
  // Returns the id that create_session gave the session. The chosen time is written afterwards by
  // SQL, in exactly the text passed in, which lets tests store both "2025-01-02 03:04:05" and
  // "2025-03-04T05:06:07.250Z". The time is pasted into the statement without escaping, so it must
  // not contain a single quote. If creation fails, the test is marked failed and an empty id comes
  // back.
  std::string create(const std::string& name, const fs::path& working_dir, const std::string& updated_at,
                     SessionType type = SessionType::User) {
    auto created = run_async(session::create_session(*store, working_dir, name, type, ZelvoMode::Auto));
    EXPECT_THAT(created, HasValue());
    if (!created) return {};
    sql("UPDATE sessions SET updated_at = '" + updated_at + "' WHERE id = '" + created->id + "'");
    return created->id;
  }
  // Gives a session a fixed id (for patterns over ids).
  std::string create_with_id(const std::string& id, const std::string& updated_at, SessionType type) {
    // create_session takes no id, so the session is made first and its row is given the wanted id
    // afterwards.
    const std::string made = create("", "/work/example", updated_at, type);
    sql("UPDATE sessions SET id = '" + id + "' WHERE id = '" + made + "'");
    return id;
  }
  // Adds a bare user message with an empty content list. The statement leaves the session's
  // updated_at as it is, so a test can make the latest message newer than the session row.
  void add_message_at(const std::string& id, std::int64_t unix_seconds) {
    sql("INSERT INTO messages (session_id, role, content_json, created_timestamp) VALUES ('" + id +
        "', 'user', '[]', " + std::to_string(unix_seconds) + ")");
  }
  // Opens a connection of its own for each script, apart from the store's. A failed ASSERT here
  // leaves this helper but not the calling test, which carries on with the failure recorded.
  void sql(const std::string& text) {
    auto db = session::test_support::open_plain(store->database_path());
    ASSERT_TRUE(db);
    auto ran = db->execute_script(text);
    ASSERT_TRUE(ran) << ran.error().message;
  }
  // Gives one text per session with columns joined by '|' and text values in SQL quotes, such as
  // 'Report'|1. Rows come in id order, not in order of activity. An empty result can also mean
  // that the database could not be opened.
  std::vector<std::string> stored(const std::string& columns) {
    auto db = session::test_support::open_plain(store->database_path());
    if (!db) return {};
    return session::test_support::quoted_rows(*db, columns, "FROM sessions ORDER BY id");
  }
  // Ids come back without quotes and sorted as text, so "12025_1" stands before "20240101_1".
  std::vector<std::string> stored_ids() {
    auto db = session::test_support::open_plain(store->database_path());
    if (!db) return {};
    return session::test_support::query_texts(*db, "SELECT id FROM sessions ORDER BY id");
  }

  CliResult run(SessionCommand command) { return run_with(std::move(command), out); }
  // Takes the output stream as a parameter so that a test can pass one that fails. Errors still go
  // to `err`. The context is a local that run_async outlives in use: the command has finished
  // before this function returns.
  CliResult run_with(SessionCommand command, std::ostream& to) {
    SessionCommandContext context{store, to, err, prompts};
    return run_async(run_session_command(std::move(command), context));
  }

  // Must be declared before `store`, whose initialiser reads its path. Members are destroyed in
  // reverse order, so the fixture also lets go of the store before the directory.
  TempDir dir;
  std::shared_ptr<session::SessionStore> store = std::make_shared<session::SessionStore>(dir.path());
  std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
  std::ostringstream out;
  std::ostringstream err;
};

// Sets the format and leaves limit, order and directory filter at the defaults of cmd::List.
cmd::List list_of(std::string format = "text") {
  cmd::List list;
  list.format = std::move(format);
  return list;
}

// ---- list -------------------------------------------------------------------------------------

TEST_F(SessionCommandTest, ListShowsUserAndScheduledSessionsByLastActivity) {
  const std::string alpha = create("Alpha", "/work/alpha", "2025-01-02 03:04:05");
  // This time is in ISO form with a fraction while the others use a space and whole seconds. Both
  // must sort together and print in one style.
  const std::string beta = create("", "/work/beta", "2025-03-04T05:06:07.250Z", SessionType::Scheduled);
  const std::string gamma = create("Gamma", "/work/gamma", "2025-02-01 00:00:00");
  // These two have the latest times of all, so they would head the list if their types were not
  // filtered out.
  create("Helper", "/work/helper", "2025-12-01 00:00:00", SessionType::SubAgent);
  create("Shell", "/work/shell", "2025-12-01 00:00:00", SessionType::Terminal);
  // Without this message Alpha would be the oldest of the three listed sessions; with it Alpha
  // comes first, which shows that message times count as activity.
  add_message_at(alpha, 1748736000);  // 2025-06-01 00:00:00 UTC, after its updated_at

  ASSERT_THAT(run(list_of()), HasValue());
  EXPECT_EQ(out.str(), "Available sessions:\n" + alpha + " - Alpha - 2025-06-01 00:00:00 UTC - /work/alpha\n" + beta +
                           " -  - 2025-03-04 05:06:07.250 UTC - /work/beta\n" + gamma +
                           " - Gamma - 2025-02-01 00:00:00 UTC - /work/gamma\n");

  out.str("");
  auto ascending = list_of();
  ascending.ascending = true;
  ASSERT_THAT(run(ascending), HasValue());
  EXPECT_EQ(out.str(), "Available sessions:\n" + gamma + " - Gamma - 2025-02-01 00:00:00 UTC - /work/gamma\n" + beta +
                           " -  - 2025-03-04 05:06:07.250 UTC - /work/beta\n" + alpha +
                           " - Alpha - 2025-06-01 00:00:00 UTC - /work/alpha\n");
  EXPECT_THAT(prompts->asked, IsEmpty());
  EXPECT_EQ(err.str(), "");
}

// The order is chosen before the limit cuts: with three visible sessions and a limit of 2, the
// default gives three and two, while ascending gives one and two.
TEST_F(SessionCommandTest, ListLimitKeepsTheNewestOrWithAscendingTheOldest) {
  const std::string one = create("one", "/w/1", "2025-01-01 00:00:00");
  const std::string two = create("two", "/w/2", "2025-02-01 00:00:00", SessionType::Scheduled);
  const std::string three = create("three", "/w/3", "2025-03-01 00:00:00");
  // The newest session of the four, but of a type that is not listed. If the limit were applied
  // before the type filter, it would use up one of the two places.
  create("hidden", "/w/4", "2025-04-01 00:00:00", SessionType::Hidden);

  struct Case {
    std::uint64_t limit;
    bool ascending;
    std::string expected;
  };
  // A limit of 0 prints the same line as an empty store, and a limit of 10 with three sessions
  // simply gives all three.
  const std::vector<Case> cases = {
      {2, false,
       "Available sessions:\n" + three + " - three - 2025-03-01 00:00:00 UTC - /w/3\n" + two +
           " - two - 2025-02-01 00:00:00 UTC - /w/2\n"},
      {2, true,
       "Available sessions:\n" + one + " - one - 2025-01-01 00:00:00 UTC - /w/1\n" + two +
           " - two - 2025-02-01 00:00:00 UTC - /w/2\n"},
      {0, false, "No sessions found\n"},
      {0, true, "No sessions found\n"},
      {10, false,
       "Available sessions:\n" + three + " - three - 2025-03-01 00:00:00 UTC - /w/3\n" + two +
           " - two - 2025-02-01 00:00:00 UTC - /w/2\n" + one + " - one - 2025-01-01 00:00:00 UTC - /w/1\n"},
  };
  for (const auto& c : cases) {
    out.str("");
    auto list = list_of();
    list.limit = c.limit;
    list.ascending = c.ascending;
    ASSERT_THAT(run(list), HasValue());
    EXPECT_EQ(out.str(), c.expected) << "limit " << c.limit << (c.ascending ? " ascending" : "");
  }
}

// The filter is a plain piece of text, not a directory prefix: "proj" is found in "Project-X" and
// in "PROJ-a", on Windows and Unix style paths alike.
TEST_F(SessionCommandTest, ListWorkingDirFilterIgnoresLetterCaseAndMatchesAnyPartOfThePath) {
  const std::string x = create("x", "C:\\Work\\Project-X", "2025-01-01 00:00:00");
  const std::string a = create("a", "/home/user/PROJ-a", "2025-02-01 00:00:00");
  create("other", "/srv/other", "2025-03-01 00:00:00");
  for (const std::string filter : {"proj", "PROJ", "Proj"}) {
    out.str("");
    auto list = list_of();
    list.working_dir = fs::path(filter);
    ASSERT_THAT(run(list), HasValue());
    EXPECT_EQ(out.str(), "Available sessions:\n" + a + " - a - 2025-02-01 00:00:00 UTC - /home/user/PROJ-a\n" + x +
                             " - x - 2025-01-01 00:00:00 UTC - C:\\Work\\Project-X\n")
        << filter;
  }
  out.str("");
  auto list = list_of();
  list.working_dir = fs::path("proj");
  // Filter, order and limit work together. Of the two matching sessions, ascending order puts x of
  // January ahead of a of February, so a limit of 1 leaves x.
  list.limit = 1;
  list.ascending = true;
  ASSERT_THAT(run(list), HasValue());
  EXPECT_EQ(out.str(), "Available sessions:\n" + x + " - x - 2025-01-01 00:00:00 UTC - C:\\Work\\Project-X\n");
}

// The format is compared exactly. "JSON" and "yaml" are not refused but fall back to the text
// form, and an empty store gives "[]" in one form and a sentence in the other.
TEST_F(SessionCommandTest, ListJsonFormIsOneCompactArrayAndOnlyLowerCaseJsonSelectsIt) {
  ASSERT_THAT(run(list_of("json")), HasValue());
  EXPECT_EQ(out.str(), "[]\n");
  out.str("");
  ASSERT_THAT(run(list_of("JSON")), HasValue());
  EXPECT_EQ(out.str(), "No sessions found\n");

  const std::string older = create("Older", "/w/old", "2025-01-01 00:00:00");
  const std::string newer = create("Newer", "/w/new", "2025-02-01 00:00:00", SessionType::Scheduled);
  out.str("");
  ASSERT_THAT(run(list_of("json")), HasValue());
  const std::string text = out.str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);    // one line
  // Pretty-printed JSON puts a space after the colon of each key. The names and paths created here
  // contain no colon followed by a space, so they cannot upset this check.
  EXPECT_EQ(text.find(": "), std::string::npos);  // compact
  const auto parsed = nlohmann::json::parse(text);
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), 2U);
  EXPECT_EQ(parsed[0]["id"], newer);
  EXPECT_EQ(parsed[0]["name"], "Newer");
  EXPECT_EQ(parsed[1]["id"], older);
  EXPECT_EQ(parsed[1]["working_dir"], "/w/old");

  out.str("");
  ASSERT_THAT(run(list_of("yaml")), HasValue());
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(out.str().rfind("Available sessions:\n", 0), 0U);
}

// Takes `capacity` bytes, then fails every write with `error` in errno.
class FailingBuffer : public std::streambuf {
 public:
  // `capacity` counts characters accepted before the first failure; `error` is an errno value such
  // as EPIPE.
  FailingBuffer(std::size_t capacity, int error) : capacity_(capacity), error_(error) {}
  std::string written;

 protected:
  // No put area is ever set up, so each character written to the stream arrives here one at a
  // time. Returning eof makes the stream go bad, and errno is set just before so that the writer
  // can tell why. A call with eof carries no character and succeeds.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (written.size() >= capacity_) {
      errno = error_;
      return traits_type::eof();
    }
    written.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  std::size_t capacity_;
  int error_;
};

TEST_F(SessionCommandTest, ListIntoAClosedPipeStopsAndSucceedsButOtherWriteErrorsFail) {
  const std::string a = create("a", "/w/a", "2025-01-01 00:00:00");
  create("b", "/w/b", "2025-02-01 00:00:00");
  const std::string header = "Available sessions:\n";

  // The capacity is exactly the header's 20 characters, so the header goes out whole and the first
  // character of the first session line fails. A reader that has gone away, as when output is
  // piped into a pager that quits, is not an error for the command.
  FailingBuffer closed(header.size(), EPIPE);
  std::ostream to_closed(&closed);
  EXPECT_THAT(run_with(list_of(), to_closed), HasValue());
  EXPECT_EQ(closed.written, header);

  // Same failing point with a different errno: a full disk means lost output, so the system's text
  // for it becomes the command's error.
  FailingBuffer full(header.size(), ENOSPC);
  std::ostream to_full(&full);
  EXPECT_THAT(run_with(list_of(), to_full), ErrorIs(std::strerror(ENOSPC)));
  EXPECT_EQ(full.written, header);
}

// ---- remove -----------------------------------------------------------------------------------

TEST_F(SessionCommandTest, RemoveByIdAsksFirstAndRemovesOnYes) {
  const std::string keep = create("Keep", "/w/keep", "2025-01-01 00:00:00");
  const std::string gone = create("Old notes", "/w/notes", "2025-02-01 00:00:00");
  prompts->answer_confirm(true);

  // The three places of Identifier are name, id and legacy path. The second member of Remove is
  // the regular expression.
  ASSERT_THAT(run(cmd::Remove{Identifier{std::nullopt, gone, std::nullopt}, std::nullopt}), HasValue());
  EXPECT_EQ(out.str(), "The following sessions will be removed:\n- " + gone + " Old notes (/w/notes)\nSession `" +
                           gone + "` removed.\n");
  ASSERT_EQ(prompts->asked.size(), 1U);
  EXPECT_EQ(prompts->asked[0].kind, "confirm");
  EXPECT_EQ(prompts->asked[0].title, "Are you sure you want to delete these sessions?");
  // The question starts out on "no", so deletion needs a deliberate yes.
  EXPECT_FALSE(prompts->asked[0].initial);
  EXPECT_THAT(stored_ids(), ElementsAre(keep));
}

TEST_F(SessionCommandTest, RemoveAnsweredNoOrInterruptedDeletesNothing) {
  const std::string id = create("Notes", "/w/notes", "2025-02-01 00:00:00");
  prompts->answer_confirm(false);
  ASSERT_THAT(run(cmd::Remove{Identifier{std::nullopt, id, std::nullopt}, std::nullopt}), HasValue());
  EXPECT_EQ(out.str(), "The following sessions will be removed:\n- " + id +
                           " Notes (/w/notes)\nSkipping deletion of the sessions.\n");
  EXPECT_THAT(stored_ids(), ElementsAre(id));

  // An answer of no ends in success, while an interrupted question is passed on as the command's
  // error. In both cases the session must still be stored.
  prompts->answer_confirm(std::unexpected(std::string("interrupted")));
  EXPECT_THAT(run(cmd::Remove{Identifier{std::nullopt, id, std::nullopt}, std::nullopt}), ErrorIs("interrupted"));
  EXPECT_THAT(stored_ids(), ElementsAre(id));
}

// The lookup comes before the list and the question, so a wrong id or name prints nothing on
// standard output and shows no prompt.
TEST_F(SessionCommandTest, RemoveOfAMissingIdOrNameFailsWithoutAsking) {
  create("Present", "/w/p", "2025-01-01 00:00:00");
  EXPECT_THAT(run(cmd::Remove{Identifier{std::nullopt, "20990101_9", std::nullopt}, std::nullopt}),
              ErrorIs("Session ID '20990101_9' not found."));
  EXPECT_THAT(run(cmd::Remove{Identifier{"Absent", std::nullopt, std::nullopt}, std::nullopt}),
              ErrorIs("Session with name 'Absent' not found."));
  EXPECT_THAT(prompts->asked, IsEmpty());
  EXPECT_EQ(out.str(), "");
}

// A lookup by name is wider than the list: it finds the SubAgent session that `list` would leave
// out. Of the two sessions called "Dup" the newer one goes and the older one stays.
TEST_F(SessionCommandTest, RemoveByNameFindsAnySessionTypeButOnlyTheFirstOfEqualNames) {
  const std::string helper = create("Report", "/w/helper", "2025-01-01 00:00:00", SessionType::SubAgent);
  const std::string older = create("Dup", "/w/older", "2025-01-01 00:00:00");
  const std::string newer = create("Dup", "/w/newer", "2025-02-01 00:00:00");
  // Two removals follow, and each asks its own question, so two answers are queued.
  prompts->answer_confirm(true);
  prompts->answer_confirm(true);

  ASSERT_THAT(run(cmd::Remove{Identifier{"Report", std::nullopt, std::nullopt}, std::nullopt}), HasValue());
  ASSERT_THAT(run(cmd::Remove{Identifier{"Dup", std::nullopt, std::nullopt}, std::nullopt}), HasValue());
  EXPECT_THAT(stored_ids(), ElementsAre(older));
  EXPECT_NE(out.str().find("Session `" + helper + "` removed.\n"), std::string::npos);
  EXPECT_NE(out.str().find("- " + newer + " Dup (/w/newer)\nSession `" + newer + "` removed.\n"), std::string::npos);
}

TEST_F(SessionCommandTest, RemoveByRegexMatchesUserAndScheduledIdsOnly) {
  create_with_id("20250101_1", "2025-01-01 00:00:00", SessionType::User);
  // Matches the pattern by its id but has a type that the pattern search leaves out, so it must
  // survive.
  create_with_id("20250101_2", "2025-01-01 00:00:00", SessionType::SubAgent);
  create_with_id("20251231_1", "2025-12-31 00:00:00", SessionType::Scheduled);
  create_with_id("20240101_1", "2024-01-01 00:00:00", SessionType::User);
  // Contains "2025" after its first character. It stays because of the "^" in the pattern, which
  // shows that the anchor is honoured.
  create_with_id("12025_1", "2024-06-01 00:00:00", SessionType::User);
  prompts->answer_confirm(true);

  ASSERT_THAT(run(cmd::Remove{std::nullopt, std::string("^2025")}), HasValue());
  // Sessions are listed and removed with the latest activity first, whatever the order in which
  // they were created.
  EXPECT_EQ(out.str(),
            "The following sessions will be removed:\n- 20251231_1  (/work/example)\n- 20250101_1  (/work/example)\n"
            "Session `20251231_1` removed.\nSession `20250101_1` removed.\n");
  EXPECT_THAT(stored_ids(), ElementsAre("12025_1", "20240101_1", "20250101_2"));
}

TEST_F(SessionCommandTest, RemoveByRegexReportsABadPatternAndAPatternThatMatchesNothing) {
  create_with_id("20250101_1", "2025-01-01 00:00:00", SessionType::User);
  // The open parenthesis is never closed, so the pattern does not compile. The message names the
  // pattern, and the single cause holds the details, whose wording the test leaves open.
  auto bad = run(cmd::Remove{std::nullopt, std::string("(2025")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid regex pattern '(2025'");
  ASSERT_EQ(bad.error().causes.size(), 1U);
  EXPECT_FALSE(bad.error().causes[0].empty());

  // The pattern is matched against ids, not names.
  ASSERT_THAT(run(cmd::Remove{std::nullopt, std::string("^1999")}), HasValue());
  // A pattern without matches is a success with a note. `out` was not cleared after the bad
  // pattern, so this exact comparison also shows that the earlier run printed nothing there.
  EXPECT_EQ(out.str(), "Regex string '^1999' does not match any sessions\n");
  EXPECT_THAT(prompts->asked, IsEmpty());
  EXPECT_THAT(stored_ids(), ElementsAre("20250101_1"));
}

TEST_F(SessionCommandTest, RemoveWithoutOptionsLetsTheUserPickFromLabelledSessions) {
  // Longer than the 60 characters a label allows for a name: the label keeps the first 57 and adds
  // "...".
  const std::string long_name(70, 'n');
  const std::string a = create("Alpha", "/work/alpha", "2025-01-02 03:04:05");
  const std::string b = create("", "/work/beta", "2025-03-04 05:06:07", SessionType::Scheduled);
  const std::string c = create(long_name, "/work/gamma", "2025-02-01 00:00:00");
  create("Helper", "/work/helper", "2025-04-01 00:00:00", SessionType::SubAgent);
  add_message_at(a, 1748736000);  // 2025-06-01 00:00:00 UTC
  // The answer runs inside the command, after the labels have been built. Searching for the id
  // with its parentheses keeps one id from matching as the beginning of a longer one, as "x_1"
  // would in "x_10".
  prompts->multiselects.push_back([&](const std::vector<PromptItem>& items) {
    return std::vector<std::string>{item_with(items, "(" + c + ")"), item_with(items, "(" + a + ")")};
  });
  prompts->answer_confirm(true);

  // A legacy path alone counts as no option.
  ASSERT_THAT(run(cmd::Remove{Identifier{std::nullopt, std::nullopt, fs::path("old/x.jsonl")}, std::nullopt}),
              HasValue());
  ASSERT_EQ(prompts->asked.size(), 2U);
  const auto& picker = prompts->asked[0];
  EXPECT_EQ(picker.kind, "multiselect");
  EXPECT_EQ(picker.title, "Select sessions to delete (use spacebar, Enter to confirm, Ctrl+C to cancel):");
  // The picker runs from oldest to newest activity, the reverse of the default list. Alpha comes
  // last because its message of June counts, not its updated_at of January.
  EXPECT_THAT(labels_of(picker.items),
              ElementsAre("2025-02-01 00:00:00 UTC - " + long_name.substr(0, 57) + "... (" + c + ") - /work/gamma",
                          "2025-03-04 05:06:07 UTC - (no name) (" + b + ") - /work/beta",
                          "2025-06-01 00:00:00 UTC - Alpha (" + a + ") - /work/alpha"));
  for (const auto& item : picker.items) {
    // What the prompt returns is the label itself, so the command has to find its way back from
    // the label to the session. The id within the label keeps labels distinct.
    EXPECT_EQ(item.value, item.label);
    EXPECT_EQ(item.hint, "");
  }
  // The name is shortened in the picker label only; the summary before the question prints all 70
  // characters.
  EXPECT_EQ(out.str(), "The following sessions will be removed:\n- " + c + " " + long_name + " (/work/gamma)\n- " + a +
                           " Alpha (/work/alpha)\nSession `" + c + "` removed.\nSession `" + a + "` removed.\n");
  // The unnamed session that was not picked and the SubAgent session that was never offered
  // remain.
  EXPECT_EQ(stored_ids().size(), 2U);
}

TEST_F(SessionCommandTest, InteractiveRemoveEdgeCases) {
  // No sessions: an error, and no picker.
  create("Helper", "/w/h", "2025-01-01 00:00:00", SessionType::SubAgent);
  // A SubAgent session is in the store, but it is not one the picker may offer, so this counts as
  // having no sessions.
  EXPECT_THAT(run(cmd::Remove{}), ErrorIs("No sessions found."));
  EXPECT_THAT(prompts->asked, IsEmpty());

  // Nothing chosen: quiet success, no question.
  const std::string id = create("Mine", "/w/m", "2025-01-01 00:00:00");
  prompts->multiselects.push_back([](const std::vector<PromptItem>&) { return std::vector<std::string>{}; });
  ASSERT_THAT(run(cmd::Remove{}), HasValue());
  EXPECT_EQ(out.str(), "");
  ASSERT_EQ(prompts->asked.size(), 1U);

  // An interrupted picker is the command's error.
  prompts->multiselects.push_back([](const std::vector<PromptItem>&) {
    return std::expected<std::vector<std::string>, std::string>(std::unexpect, "interrupted");
  });
  EXPECT_THAT(run(cmd::Remove{}), ErrorIs("interrupted"));
  // The SubAgent session and "Mine" are both still there after the three runs.
  EXPECT_EQ(stored_ids().size(), 2U);
}

TEST_F(SessionCommandTest, RemoveStopsAtTheFirstDeletionThatFails) {
  // Has the later time, so it is deleted before the other one; the failure must fall on the second
  // deletion for this test to mean anything.
  const std::string first = create("First", "/w/1", "2025-02-01 00:00:00");
  const std::string second = create("Second", "/w/2", "2025-01-01 00:00:00");
  // This yes just makes an entry in the queue, which the next statement replaces with an answer
  // that also changes the store.
  prompts->answer_confirm(true);
  // Another process removes the second session while the question is open.
  prompts->confirms.front() = [&]() -> std::expected<bool, std::string> {
    // The command has already chosen its sessions when it asks, so it goes on with an id that no
    // longer exists.
    sql("DELETE FROM sessions WHERE id = '" + second + "'");
    return true;
  };
  auto removed = run(cmd::Remove{std::nullopt, std::string("_")});
  EXPECT_THAT(removed, ErrorIs("Session not found"));
  EXPECT_NE(out.str().find("Session `" + first + "` removed.\n"), std::string::npos);
  EXPECT_EQ(out.str().find("Session `" + second + "` removed."), std::string::npos);
  // The first session was deleted by the command and is not brought back when the second deletion
  // fails. The second was deleted by the callback above.
  EXPECT_THAT(stored_ids(), IsEmpty());
}

// ---- rename -----------------------------------------------------------------------------------

TEST_F(SessionCommandTest, RenameStoresTheTrimmedNameAsTheUsersOwn) {
  const std::string id = create("Old", "/w/r", "2025-01-01 00:00:00");
  // Spaces and the tab are cut from both ends before the name is stored and printed.
  ASSERT_THAT(run(cmd::Rename{id, "  Report \t"}), HasValue());
  EXPECT_EQ(out.str(), "Session `" + id + "` renamed to 'Report'\n");
  EXPECT_THAT(stored("name, user_set_name"), ElementsAre("'Report'|1"));

  out.str("");
  // The check for an empty name comes after trimming, so a name of three spaces is refused like an
  // empty one, and the row keeps its earlier name.
  EXPECT_THAT(run(cmd::Rename{id, "   "}), ErrorIs("Session name cannot be empty"));
  EXPECT_THAT(run(cmd::Rename{id, ""}), ErrorIs("Session name cannot be empty"));
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(stored("name, user_set_name"), ElementsAre("'Report'|1"));
}

TEST_F(SessionCommandTest, RenameOfAnUnknownIdChangesNothingAndStillConfirms) {
  const std::string id = create("Kept", "/w/k", "2025-01-01 00:00:00");
  ASSERT_THAT(run(cmd::Rename{std::string("20990101_1"), "Other"}), HasValue());
  EXPECT_EQ(out.str(), "Session `20990101_1` renamed to 'Other'\n");
  // The 0 also shows that a name given at creation does not count as set by the user; in the
  // rename test above the same column becomes 1.
  EXPECT_THAT(stored("id, name, user_set_name"), ElementsAre("'" + id + "'|'Kept'|0"));
  EXPECT_THAT(prompts->asked, IsEmpty());
}

TEST_F(SessionCommandTest, RenameWithoutIdLetsTheUserPickTheSession) {
  const std::string a = create("Alpha", "/w/a", "2025-01-01 00:00:00");
  const std::string b = create("Beta", "/w/b", "2025-02-01 00:00:00");
  prompts->selects.push_back([&](const std::vector<PromptItem>& items) { return item_with(items, "(" + b + ")"); });
  ASSERT_THAT(run(cmd::Rename{std::nullopt, "Picked"}), HasValue());
  EXPECT_EQ(out.str(), "Session `" + b + "` renamed to 'Picked'\n");
  // Rows are ordered by id, so this expectation relies on the session created first having the
  // smaller id.
  EXPECT_THAT(stored("name"), ElementsAre("'Alpha'", "'Picked'"));
  ASSERT_EQ(prompts->asked.size(), 1U);
  EXPECT_EQ(prompts->asked[0].title, "Select a session");
  EXPECT_THAT(labels_of(prompts->asked[0].items), ElementsAre("2025-01-01 00:00:00 UTC - Alpha (" + a + ")",
                                                              "2025-02-01 00:00:00 UTC - Beta (" + b + ")", "Cancel"));
}

TEST_F(SessionCommandTest, RenameWhosePickFailsSaysSoOnStandardErrorAndSucceeds) {
  // No sessions: no prompt at all.
  EXPECT_THAT(run(cmd::Rename{std::nullopt, "Name"}), HasValue());
  EXPECT_EQ(err.str(), "Error: No sessions found\n");
  EXPECT_THAT(prompts->asked, IsEmpty());

  create("Alpha", "/w/a", "2025-01-01 00:00:00");
  struct Case {
    ScriptedPrompts::SelectAnswer answer;
    std::string printed;
  };
  // Three ways for a pick to fail: the value of the Cancel entry, a value that belongs to no
  // entry, and an error from the prompt itself. Each gets its own text, while the command still
  // reports success.
  const std::vector<Case> cases = {
      {[](const std::vector<PromptItem>&) { return std::string("cancel"); }, "Error: No session selected\n"},
      {[](const std::vector<PromptItem>&) { return std::string("not a label"); }, "Error: Invalid selection\n"},
      {[](const std::vector<PromptItem>&) {
         return std::expected<std::string, std::string>(std::unexpect, "interrupted");
       },
       "Error: interrupted\n"},
  };
  for (const auto& c : cases) {
    // Cleared for each case because the comparison below is with the whole text. `out` is left
    // alone, so the check after the loop covers every run in this test.
    err.str("");
    prompts->selects.push_back(c.answer);
    EXPECT_THAT(run(cmd::Rename{std::nullopt, "Name"}), HasValue());
    EXPECT_EQ(err.str(), c.printed);
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(stored("name"), ElementsAre("'Alpha'"));
}

// ---- the sub-commands of a later build ----------------------------------------------------------

TEST_F(SessionCommandTest, ExportImportAndDiagnosticsAreRefusedBeforeTouchingAnything) {
  EXPECT_THAT(run(cmd::Export{}), ErrorIs("the `session export` command is not available in this build"));
  EXPECT_THAT(run(cmd::Import{"in.json"}), ErrorIs("the `session import` command is not available in this build"));
  EXPECT_THAT(run(cmd::Diagnostics{}), ErrorIs("the `session diagnostics` command is not available in this build"));
  EXPECT_THAT(prompts->asked, IsEmpty());
  // The fixture has already constructed the store, so a missing database file shows two things:
  // construction does not create it, and the refused commands never got as far as using it.
  EXPECT_FALSE(fs::exists(store->database_path()));
}

// ---- the session picker -------------------------------------------------------------------------

TEST_F(SessionCommandTest, PickerOffersOnlyUserAndScheduledSessions) {
  // One session of each listed type is stored, so the store is not empty, and still the picker
  // reports that there is nothing to choose and shows no prompt.
  for (auto type :
       {SessionType::SubAgent, SessionType::Hidden, SessionType::Terminal, SessionType::Gateway, SessionType::Acp}) {
    create("Other", "/w/o", "2025-01-01 00:00:00", type);
  }
  EXPECT_THAT(run_async(prompt_session_selection(*store, *prompts)), ErrorIs("No sessions found"));
  EXPECT_THAT(prompts->asked, IsEmpty());
}

TEST_F(SessionCommandTest, PickerLabelsNamesAndKeepsCancelLast) {
  // The two lengths sit on either side of the limit: 60 characters are shown whole, while 61 are
  // cut to 57 plus "...", which again makes 60.
  const std::string sixty(60, 's');
  const std::string sixty_one(61, 'l');
  const std::string unnamed = create("", "/w/1", "2025-01-01 00:00:00");
  const std::string whole = create(sixty, "/w/2", "2025-01-02 00:00:00.5", SessionType::Scheduled);
  const std::string cut = create(sixty_one, "/w/3", "2025-01-03 00:00:00");
  // Same name and same time, so the id is all that sets these two labels apart. Picking the second
  // one checks that the label leads back to the right session.
  const std::string twin1 = create("Twin", "/w/4", "2025-01-04 00:00:00");
  const std::string twin2 = create("Twin", "/w/5", "2025-01-04 00:00:00");
  prompts->selects.push_back([&](const std::vector<PromptItem>& items) { return item_with(items, "(" + twin2 + ")"); });

  // The prompt returned a label, but the picker hands its caller the session id.
  EXPECT_THAT(run_async(prompt_session_selection(*store, *prompts)), HasValue(twin2));
  ASSERT_EQ(prompts->asked.size(), 1U);
  const auto& items = prompts->asked[0].items;
  EXPECT_THAT(labels_of(items),
              ElementsAre("2025-01-01 00:00:00 UTC - (no name) (" + unnamed + ")",
                          "2025-01-02 00:00:00.500 UTC - " + sixty + " (" + whole + ")",
                          "2025-01-03 00:00:00 UTC - " + sixty_one.substr(0, 57) + "... (" + cut + ")",
                          "2025-01-04 00:00:00 UTC - Twin (" + twin1 + ")",
                          "2025-01-04 00:00:00 UTC - Twin (" + twin2 + ")", "Cancel"));
  // The Cancel entry is the exception to the rule that value and label are equal: its value is
  // lower case.
  EXPECT_EQ(items.back().value, "cancel");
  for (const auto& item : items) EXPECT_EQ(item.hint, "");
  EXPECT_EQ(items[0].value, items[0].label);
}

// ---- routines ----------------------------------------------------------------------------------

TEST(SessionTimeText, WritesTheFractionOnlyWhenThereIsOne) {
  using namespace std::chrono;
  // A whole number of seconds; the fraction is handed over separately as nanoseconds.
  const auto base = sys_days{2025y / September / 21} + hours{14} + minutes{30} + seconds{22};
  struct Case {
    std::uint32_t nanos;
    std::string text;
  };
  // The fraction is written with three, six or nine digits, the fewest that lose nothing.
  // 250'000'000 ns needs three (.250), 1'500'000 ns is 1.5 ms and needs six (.001500), and 1 ns
  // needs all nine.
  const std::vector<Case> cases = {
      {0, "2025-09-21 14:30:22 UTC"},
      {250'000'000, "2025-09-21 14:30:22.250 UTC"},
      {1'500'000, "2025-09-21 14:30:22.001500 UTC"},
      {1, "2025-09-21 14:30:22.000000001 UTC"},
      {999'999'999, "2025-09-21 14:30:22.999999999 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_time_text({base, c.nanos}), c.text) << c.nanos;
  EXPECT_EQ(session_time_text({sys_days{1970y / January / 1}, 0}), "1970-01-01 00:00:00 UTC");
  // Years are padded to four digits, and keep their sign and every digit beyond four.
  EXPECT_EQ(session_time_text({sys_days{year{7} / March / 4} + hours{5}, 0}), "0007-03-04 05:00:00 UTC");
  // The minus sign comes on top of the four digits, so -44 becomes -0044.
  EXPECT_EQ(session_time_text({sys_days{year{-44} / March / 15}, 0}), "-0044-03-15 00:00:00 UTC");
  // 86'399 is 24 * 3600 - 1, the last second of the day, so the date must not move on to the next
  // year.
  EXPECT_EQ(session_time_text({sys_days{year{12345} / December / 31} + seconds{86'399}, 0}),
            "12345-12-31 23:59:59 UTC");
}

TEST(FilterSessionsByWorkingDir, KeepsMatchesInOrderWhateverTheirLetterCase) {
  // Fills in the two fields this test uses and leaves the rest of the Session at its defaults.
  auto at = [](const char* id, fs::path dir) {
    Session s;
    s.id = id;
    s.working_dir = std::move(dir);
    return s;
  };
  // The last path contains the byte 0xFF, which is not valid UTF-8. Such a path must still be
  // searchable by its readable parts.
  std::vector<Session> sessions = {at("1", "C:\\work\\proj-a"), at("2", "/srv/other"), at("3", "D:\\Projects\\proj"),
                                   at("4", "/tmp/\xff/Proj")};
  auto kept = sessions;
  // Filters the vector in place, which is why the test works on a copy. The filter text goes
  // through working_dir_filter_text first, so "PROJ" finds "proj-a".
  filter_sessions_by_working_dir(kept, working_dir_filter_text("PROJ"));
  std::vector<std::string> ids;
  for (const auto& s : kept) ids.push_back(s.id);
  EXPECT_THAT(ids, ElementsAre("1", "3", "4"));

  kept = sessions;
  filter_sessions_by_working_dir(kept, "");
  EXPECT_EQ(kept.size(), 4U);
  // The invalid byte becomes U+FFFD, the three bytes EF BF BD, and "Ä" becomes "ä", so
  // lower-casing reaches beyond ASCII.
  EXPECT_EQ(working_dir_filter_text("/tmp/\xff/ÄB"), "/tmp/\xEF\xBF\xBD/äb");
}

// Called directly, the routine treats an empty list as a success with a note and an empty choice,
// unlike the remove command, which reports an error when there are no sessions.
TEST(SelectSessionsToDelete, WithNoSessionsSaysSoWithoutAsking) {
  ScriptedPrompts prompts;
  std::ostringstream out;
  auto chosen = select_sessions_to_delete({}, prompts, out);
  ASSERT_THAT(chosen, HasValue());
  EXPECT_THAT(*chosen, IsEmpty());
  EXPECT_EQ(out.str(), "No sessions to delete.\n");
  EXPECT_THAT(prompts.asked, IsEmpty());
}

TEST(OpenDiagnosticsOutput, EmptiesARegularFileAndCreatesAMissingOne) {
  TempDir dir;
  const auto existing = dir.write("report.json", "old report content");
  {
    auto file = open_diagnostics_output(existing);
    ASSERT_THAT(file, HasValue());
    // Read before anything is written, so the old content was dropped by the opening itself.
    // Otherwise the two bytes written next would leave the tail of the old report behind them.
    EXPECT_EQ(zelvo_testing::read_file(existing), "");
    ASSERT_EQ(::write(file->get(), "{}", 2), 2);
  }
  EXPECT_EQ(zelvo_testing::read_file(existing), "{}");

  const auto missing = dir.path() / "new.json";
  auto created = open_diagnostics_output(missing);
  ASSERT_THAT(created, HasValue());
  EXPECT_TRUE(fs::is_regular_file(missing));

  // Creates the file but not its parent directory. Here and for a directory given as the output,
  // the error is the system's own text, not the message about regular files.
  auto in_missing_dir = open_diagnostics_output(dir.path() / "absent" / "r.json");
  EXPECT_THAT(in_missing_dir, ErrorIs(std::strerror(ENOENT)));
  EXPECT_THAT(open_diagnostics_output(dir.path()), ErrorIs(std::strerror(EISDIR)));
}

TEST(OpenDiagnosticsOutput, NeverWritesThroughALinkOrIntoAnythingButARegularFile) {
  TempDir dir;
  const auto target = dir.write("target.txt", "keep me");
  const auto link = dir.path() / "link.json";
  fs::create_symlink(target, link);
  EXPECT_THAT(open_diagnostics_output(link), ErrorIs("diagnostics output must be a regular file"));
  // The target keeps its text, so the link was refused before anything it points to could be
  // emptied.
  EXPECT_EQ(zelvo_testing::read_file(target), "keep me");

  const auto dangling = dir.path() / "dangling.json";
  fs::create_symlink(dir.path() / "nowhere", dangling);
  EXPECT_THAT(open_diagnostics_output(dangling), ErrorIs("diagnostics output must be a regular file"));
  // Opening a dangling link with creation allowed can create the file it points to, so the test
  // also checks that the target did not appear.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  // A FIFO without a reader: refused at once rather than waited on.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THAT(open_diagnostics_output(fifo), ErrorIs("diagnostics output must be a regular file"));
  // Opened without blocking, because opening a FIFO for reading would otherwise wait for a writer.
  // With a reader present, a write-only open of the FIFO can succeed, so the refusal below has to
  // come from looking at the file type and not from a failed open.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_THAT(open_diagnostics_output(fifo), ErrorIs("diagnostics output must be a regular file"));
  ::close(reader);
}

TEST(ListPromptTemplates, GivesTheBuiltInTemplatesWithTheUsersCopies) {
  TempDir config;
  // The order in which templates must be listed. Names that get_prompt_template does not know are
  // dropped below, so the expected list follows the templates that are built in.
  const std::vector<std::string> order = {"system.md",           "compaction.md",        "compaction_summary.md",
                                          "subagent_system.md",  "apps_create.md",       "apps_iterate.md",
                                          "permission_judge.md", "tiny_model_system.md", "session_name.md"};
  std::vector<std::string> built_in;
  for (const auto& name : order) {
    if (zelvo::get_prompt_template(name)) built_in.push_back(name);
  }
  ASSERT_FALSE(built_in.empty());
  // The checks on entries[0] further down rely on system.md being first.
  ASSERT_EQ(built_in.front(), "system.md");

  // The directory has no prompts folder yet, which must give plain defaults and not an error.
  auto entries = list_prompt_templates(config.path());
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_FALSE(e.is_customized) << e.name;
    EXPECT_FALSE(e.user_content) << e.name;
    EXPECT_EQ(e.default_content, *zelvo::get_prompt_template(e.name)) << e.name;
  }
  EXPECT_EQ(names, built_in);
  EXPECT_EQ(entries[0].description, "Main system prompt that defines zelvo's personality and behavior");

  config.write("prompts/system.md", "my own system prompt");
  // These bytes are not valid UTF-8. Such a copy is not taken as a customisation, so the loop
  // below expects is_customized to be false for this template too.
  config.write("prompts/session_name.md", "\xff\xfe not text");
  entries = list_prompt_templates(config.path());
  // The user's files change entries in the list but add none to it.
  ASSERT_EQ(entries.size(), built_in.size());
  EXPECT_TRUE(entries[0].is_customized);
  EXPECT_EQ(entries[0].user_content, "my own system prompt");
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_FALSE(entries[i].is_customized) << entries[i].name;
}

}  // namespace
}  // namespace zelvo_cli
