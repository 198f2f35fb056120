/*
 * Checks how the session flags of the command line become a session id, over a store in a
 * temporary directory. Resolving may return no session, an existing id or a newly created one,
 * while looking up only finds an id. The tests build identifiers with small factory functions,
 * seed sessions through the fixture and compare either the id or the exact error text. Several
 * tests also assert that the database file does not exist, which proves that the answer was given
 * before the store was opened. Those checks hold only while nothing earlier in the same test has
 * created or read a session.
 */
#include "zelvo-cli/cli/session_identifier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_listing.hpp"

namespace zelvo_cli {
namespace {

namespace fs = std::filesystem;
namespace session = zelvo::session;
using session::SessionType;
using zelvo::config::ZelvoMode;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;
using zelvo_testing::run_async;
using zelvo_testing::TempDir;

// Constructing the store does not create the database file, and the tests that expect the file to
// be absent depend on that.
class SessionIdentifierTest : public ::testing::Test {
 protected:
  // Creates the session through the normal API and then overwrites its update time directly, so
  // that "newest" is decided by the test and not by the clock. On failure it records the error and
  // returns an empty id.
  std::string create(const std::string& name, SessionType type, const std::string& updated_at) {
    auto created = run_async(session::create_session(store, "/work/example", name, type, ZelvoMode::Auto));
    EXPECT_THAT(created, HasValue());
    if (!created) return {};
    sql("UPDATE sessions SET updated_at = '" + updated_at + "' WHERE id = '" + created->id + "'");
    return created->id;
  }
  // Works on a connection of its own, opened for each call. A failed ASSERT here leaves only this
  // helper; the calling test goes on with the failure recorded.
  void sql(const std::string& text) {
    auto db = session::test_support::open_plain(store.database_path());
    ASSERT_TRUE(db);
    auto ran = db->execute_script(text);
    ASSERT_TRUE(ran) << ran.error().message;
  }
  // A failed read yields a default session, so the caller's comparisons fail normally instead of
  // dereferencing an error.
  session::Session get(const std::string& id) {
    auto found = run_async(session::get_session(store, id, false));
    EXPECT_THAT(found, HasValue());
    return found ? *found : session::Session{};
  }
  std::size_t count_all() {
    auto all = run_async(session::store_list_sessions(store, session::SessionListQuery{}));
    EXPECT_THAT(all, HasValue());
    return all ? all->size() : 0;
  }
  // The defaults describe the common case, so a test names only the flags it is about.
  std::expected<std::optional<std::string>, CliError> resolve(std::optional<Identifier> identifier, bool resume,
                                                              bool no_session = false,
                                                              ZelvoMode mode = ZelvoMode::Auto) {
    return run_async(resolve_session_identifier(store, std::move(identifier), resume, no_session, mode));
  }
  std::expected<std::string, CliError> lookup(Identifier identifier) {
    return run_async(lookup_session_id(store, std::move(identifier)));
  }

  // Must stay declared before the store, which is built from its path; destruction runs in
  // reverse, so the store goes before its directory.
  TempDir dir;
  session::SessionStore store{dir.path()};
};

// These three fill the aggregate by position: name, session id, path. Reordering the fields of
// Identifier would silently change what the tests ask for.
Identifier by_name(std::string name) { return Identifier{std::move(name), std::nullopt, std::nullopt}; }
Identifier by_id(std::string id) { return Identifier{std::nullopt, std::move(id), std::nullopt}; }
Identifier by_path(fs::path path) { return Identifier{std::nullopt, std::nullopt, std::move(path)}; }

TEST_F(SessionIdentifierTest, NoSessionWinsOverEverythingAndTouchesNoStore) {
  // With the last flag off, this id and resume would return the id itself; the empty optional
  // shows that the no-session flag is tested first.
  auto resolved = resolve(by_id("20250101_1"), true, true);
  EXPECT_THAT(resolved, HasValue(std::optional<std::string>()));
  resolved = resolve(std::nullopt, false, true);
  EXPECT_THAT(resolved, HasValue(std::optional<std::string>()));
  EXPECT_FALSE(fs::exists(store.database_path()));
}

TEST_F(SessionIdentifierTest, ResumeWithoutIdentifierTakesTheNewestUserSessionOnly) {
  // The only session so far is a scheduled one, so resuming without an identifier has nothing to
  // take and must fail.
  const std::string scheduled = create("Nightly", SessionType::Scheduled, "2025-05-01 00:00:00");
  EXPECT_THAT(resolve(std::nullopt, true), ErrorIs("No session found to resume"));
  // A search by name does find the scheduled session.
  EXPECT_THAT(resolve(by_name("Nightly"), true), HasValue(std::optional(scheduled)));

  create("Older", SessionType::User, "2025-01-01 00:00:00");
  const std::string newer = create("Newer", SessionType::User, "2025-03-01 00:00:00");
  // The sub-agent session carries the latest date of all, June against March, yet the user session
  // from March is expected: the type is filtered before the newest is picked.
  create("Helper", SessionType::SubAgent, "2025-06-01 00:00:00");
  EXPECT_THAT(resolve(std::nullopt, true), HasValue(std::optional(newer)));
}

TEST_F(SessionIdentifierTest, ResumeBySessionIdReturnsItUnchecked) {
  // No such session was ever created. The id comes back as given and no database appears, so a
  // wrong id can only surface later, when the session is loaded.
  EXPECT_THAT(resolve(by_id("20991231_42"), true), HasValue(std::optional<std::string>("20991231_42")));
  EXPECT_FALSE(fs::exists(store.database_path()));
}

TEST_F(SessionIdentifierTest, NameSearchTakesTheNewestSessionWhoseNameOrIdMatchesExactly) {
  const std::string older = create("First", SessionType::User, "2025-01-01 00:00:00");
  // The newer session is named like the older one's id: the newer one wins.
  const std::string newer = create(older, SessionType::Scheduled, "2025-02-01 00:00:00");
  EXPECT_THAT(resolve(by_name(older), true), HasValue(std::optional(newer)));
  EXPECT_THAT(lookup(by_name(older)), HasValue(newer));
  EXPECT_THAT(resolve(by_name("First"), true), HasValue(std::optional(older)));

  // Differences in case and surrounding blanks both count as a mismatch, and the error repeats the
  // name untrimmed.
  for (const std::string near_miss : {"first", " First", "First "}) {
    EXPECT_THAT(resolve(by_name(near_miss), true), ErrorIs("No session found with name '" + near_miss + "'"));
    EXPECT_THAT(lookup(by_name(near_miss)), ErrorIs("No session found with name '" + near_miss + "'"));
  }
  // Sessions of the other types are not searched.
  create("Hidden one", SessionType::Hidden, "2025-03-01 00:00:00");
  EXPECT_THAT(lookup(by_name("Hidden one")), ErrorIs("No session found with name 'Hidden one'"));
}

TEST_F(SessionIdentifierTest, LegacyPathGivesItsFileStem) {
  // The path need not exist: the id is cut from its last component, and neither the file nor the
  // store is read.
  EXPECT_THAT(resolve(by_path("/old/sessions/20240101_7.jsonl"), true),
              HasValue(std::optional<std::string>("20240101_7")));
  EXPECT_THAT(lookup(by_path("20240101_7.jsonl")), HasValue(std::string("20240101_7")));
  EXPECT_FALSE(fs::exists(store.database_path()));

  struct Case {
    fs::path path;
    std::optional<std::string> stem;
  };
  // Only the last extension is removed, so "archive.tar.gz" keeps "archive.tar". A leading dot
  // starts a name and not an extension, hence ".hidden" stays whole, while "..abc" splits at its
  // second dot and leaves ".". A trailing slash or "/." is skipped, but a path ending in ".." has
  // no name at all. A name that is not valid UTF-8 gives nothing either.
  const std::vector<Case> cases = {
      {"a/20250921_3.jsonl", "20250921_3"},
      {"archive.tar.gz", "archive.tar"},
      {".hidden", ".hidden"},
      {"..abc", "."},
      {"noext", "noext"},
      {"dir/name/", "name"},
      {"dir/name/.", "name"},
      {"./x.json", "x"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"..", std::nullopt},
      {"/tmp/\xff\xfe.jsonl", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_id_from_path(c.path), c.stem) << c.path;
}

TEST_F(SessionIdentifierTest, APathWithoutStemIsReportedInItsQuotedForm) {
  // The path given here is dir\x/.. with one backslash, which the message doubles. The quotes
  // around the path belong to the message as well.
  EXPECT_THAT(resolve(by_path("dir\\x/.."), true), ErrorIs("Could not extract session ID from path: \"dir\\\\x/..\""));
  EXPECT_THAT(lookup(by_path("/")), ErrorIs("Could not extract session ID from path: \"/\""));
  // Covers the other escapes: an inner quote gains a backslash, a newline becomes \n, and the
  // invalid byte is written as \xff, so the message stays printable on one line.
  EXPECT_THAT(lookup(by_path("/tmp/\"q\"\n/\xff.jsonl")),
              ErrorIs("Could not extract session ID from path: \"/tmp/\\\"q\\\"\\n/\\xff.jsonl\""));
}

TEST_F(SessionIdentifierTest, PrecedenceIsSessionIdThenNameThenPath) {
  const std::string named = create("Named", SessionType::User, "2025-01-01 00:00:00");
  // The id belongs to no stored session while the name does, so getting the id back shows that the
  // name was not consulted.
  const Identifier all{"Named", "20990101_1", fs::path("p/20240101_7.jsonl")};
  EXPECT_THAT(resolve(all, true), HasValue(std::optional<std::string>("20990101_1")));
  EXPECT_THAT(lookup(all), HasValue(std::string("20990101_1")));
  const Identifier name_and_path{"Named", std::nullopt, fs::path("p/20240101_7.jsonl")};
  EXPECT_THAT(resolve(name_and_path, true), HasValue(std::optional(named)));
  EXPECT_THAT(lookup(name_and_path), HasValue(named));
}

TEST_F(SessionIdentifierTest, EmptyIdentifiersAreRefused) {
  // The two functions word the same refusal differently, and both refuse before opening the store.
  EXPECT_THAT(resolve(Identifier{}, true), ErrorIs("Invalid identifier"));
  EXPECT_THAT(lookup(Identifier{}), ErrorIs("No identifier provided"));
  EXPECT_FALSE(fs::exists(store.database_path()));
}

TEST_F(SessionIdentifierTest, WithoutResumeASessionIdIsRefusedAndNothingIsCreated) {
  EXPECT_THAT(resolve(by_id("20250101_1"), false), ErrorIs("Cannot use --session-id without --resume"));
  EXPECT_FALSE(fs::exists(store.database_path()));
}

TEST_F(SessionIdentifierTest, WithoutResumeEveryCallCreatesAFreshCliSession) {
  auto first = resolve(std::nullopt, false, false, ZelvoMode::Approve);
  // Without resume a path is neither refused nor used: the new session gets an id of its own and
  // not the path's stem.
  auto second = resolve(by_path("ignored/20240101_7.jsonl"), false, false, ZelvoMode::Chat);
  ASSERT_THAT(first, HasValue());
  ASSERT_THAT(second, HasValue());
  ASSERT_TRUE(first->has_value() && second->has_value());
  EXPECT_NE(**first, **second);
  EXPECT_NE(**second, "20240101_7");

  const auto a = get(**first);
  EXPECT_EQ(a.name, "CLI Session");
  EXPECT_FALSE(a.user_set_name);
  EXPECT_EQ(a.session_type, SessionType::User);
  // The session is bound to the directory the process runs in, not to one passed by the caller.
  EXPECT_EQ(a.working_dir, fs::current_path());
  EXPECT_EQ(a.zelvo_mode, ZelvoMode::Approve);
  const auto b = get(**second);
  EXPECT_EQ(b.name, "CLI Session");
  EXPECT_EQ(b.zelvo_mode, ZelvoMode::Chat);
  EXPECT_EQ(count_all(), 2U);
}

TEST_F(SessionIdentifierTest, WithoutResumeAGivenNameIsStoredTrimmedAsTheUsersOwn) {
  // Blanks and tabs are removed at both ends while the inner space stays. The flag for a user-set
  // name is what tells this session from one with the default name.
  auto trimmed = resolve(by_name("  Trip plan \t"), false);
  ASSERT_THAT(trimmed, HasValue());
  const auto a = get(trimmed->value());
  EXPECT_EQ(a.name, "Trip plan");
  EXPECT_TRUE(a.user_set_name);

  // A blank name leaves the update empty: the session keeps the name exactly as given.
  auto blank = resolve(by_name("   "), false);
  ASSERT_THAT(blank, HasValue());
  const auto b = get(blank->value());
  EXPECT_EQ(b.name, "   ");
  EXPECT_FALSE(b.user_set_name);
}

TEST_F(SessionIdentifierTest, StoreFailuresComeBackUnchanged) {
  // A sessions directory that is a file: the database cannot be opened.
  TempDir other;
  // A plain file now occupies the name the store needs for its directory, so every open fails in
  // the same way.
  other.write("sessions", "not a directory");
  session::SessionStore broken(other.path());
  auto resumed = run_async(resolve_session_identifier(broken, std::nullopt, true, false, ZelvoMode::Auto));
  ASSERT_FALSE(resumed);
  auto expected = run_async(session::list_sessions(broken));
  ASSERT_FALSE(expected);
  // The expected text is taken from a direct listing of the same broken store, so the test does
  // not depend on the wording and still catches any prefix added on the way.
  EXPECT_EQ(resumed.error().message, expected.error().message);
  auto looked_up = run_async(lookup_session_id(broken, by_name("x")));
  ASSERT_FALSE(looked_up);
  EXPECT_EQ(looked_up.error().message, expected.error().message);
}

}  // namespace
}  // namespace zelvo_cli
