/*
 * Checks that saving tags merges them into a session's stored tags, and that a list is saved as a
 * whole or not at all. Each test creates a session, saves lists through the store and reads the
 * table back over the fixture's own connection, so the store's reading code plays no part.
 */
#include <gtest/gtest.h>

#include "testing/core/store_test_support.hpp"
#include "testing/expected_matchers.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_tags.hpp"

using namespace zelvo::session;
using namespace zelvo::session::test_support;
using zelvo_testing::HasValue;

namespace {

struct Store : OpenedStore {
  std::string create() {
    auto s = run_async(create_session(store, dir.path(), "s", SessionType::User, zelvo::config::ZelvoMode::Auto));
    EXPECT_THAT(s, HasValue());
    return s ? s->id : std::string();
  }

  SessionTagList tags_of(const std::string& id) {
    auto stmt = db->prepare("SELECT key, value FROM session_tags WHERE session_id = ? ORDER BY key");
    stmt->bind(1, id);
    SessionTagList out;
    // A step yields a result holding a bool: false means no more rows, and an error ends the loop
    // as well.
    for (auto more = stmt->step(); more && *more; more = stmt->step()) {
      auto row = stmt->row();
      out.emplace_back(*row.text(0), *row.text(1));
    }
    return out;
  }

  StoreResult<void> save(const std::string& id, SessionTagList tags) {
    return run_async(store_save_session_tags(store, id, std::move(tags)));
  }
};

}  // namespace

TEST(SessionTags, AKeyTheSessionHasGetsTheNewValue) {
  Store s;
  auto id = s.create();
  ASSERT_THAT(s.save(id, {{"team", "core"}, {"kind", "notes"}}), HasValue());
  // Names just `team`, so `kind` from the first list has to survive: a save does not replace the
  // whole set.
  ASSERT_THAT(s.save(id, {{"team", "tools"}}), HasValue());
  EXPECT_EQ(s.tags_of(id), (SessionTagList{{"kind", "notes"}, {"team", "tools"}}));
}

TEST(SessionTags, AFailingTagStoresNoneOfTheList) {
  Store s;
  auto id = s.create();
  auto trigger = s.db->prepare(
      "CREATE TRIGGER refuse_bad_tag BEFORE INSERT ON session_tags WHEN NEW.key = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'tag refused'); END");
  ASSERT_TRUE(trigger && trigger->run());
  // `good` stands ahead of the refused tag, so an empty table afterwards means that it was not
  // kept on its own.
  auto saved = s.save(id, {{"good", "1"}, {"bad", "2"}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().display().find("tag refused"), std::string::npos) << saved.error().display();
  EXPECT_TRUE(s.tags_of(id).empty());
}
