/*
 * Checks copy_session against a SessionStore in a temporary directory: which columns the copy
 * takes, which start afresh, and that the source row stays as it was. rich_source fills a session
 * with settings, marks and the conversation from three_messages, and the tests compare the copy
 * with that stored record. Later tests cut the copy's conversation, copy a session without
 * messages and try an id the store lacks. The coroutines use EXPECT_ with an explicit co_return,
 * because the ASSERT_ macros expand to a plain return, which a coroutine can't contain.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/run_io.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/date_time.hpp"
#include "zelvo/session/conversation_rewrite.hpp"
#include "zelvo/session/messages.hpp"
#include "zelvo/session/session_copy.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/session/session_listing.hpp"
#include "zelvo/session/session_store.hpp"
#include "zelvo/session/session_update.hpp"

namespace zelvo::session {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::ordered_json;
using zelvo_testing::run_io;
namespace pt = zelvo_provider_types;

// The id and the creation time are set last, over whatever the message constructors gave, so that
// tests can name messages and cut at known times. Any role other than User yields an assistant
// message.
pt::Message stored_message(std::string id, pt::Role role, std::int64_t created, std::string text) {
  pt::Message message = role == pt::Role::User ? pt::new_user_message() : pt::new_assistant_message();
  message = pt::with_text(std::move(message), text);
  message.id = std::move(id);
  message.created = created;
  return message;
}

Conversation three_messages() {
  return {stored_message("m1", pt::Role::User, 100, "draft the plan"),
          stored_message("m2", pt::Role::Assistant, 200, "here it is"),
          stored_message("m3", pt::Role::User, 300, "shorter please")};
}

// An absent conversation and an empty one both give an empty list, so a test that must tell them
// apart checks has_value itself. A message without an id shows as "?", which keeps its place in
// the comparison.
std::vector<std::string> ids_of(const std::optional<Conversation>& conversation) {
  std::vector<std::string> ids;
  if (conversation) {
    for (const auto& message : *conversation) ids.push_back(message.id.value_or("?"));
  }
  return ids;
}

// A failed listing is recorded as a failure and counts as 0, so the coroutine still ends normally.
awaitable<std::size_t> count_sessions(SessionStore& store) {
  SessionListQuery every;
  auto listed = co_await store_list_sessions(store, every);
  EXPECT_TRUE(listed.has_value());
  co_return listed ? listed->size() : 0;
}

// A source with every column the copy takes set, and the marks it must not take (a user-chosen
// name, usage, cost, archive and parent).
awaitable<Session> rich_source(SessionStore& store, const std::filesystem::path& dir) {
  // Created in Approve mode and changed to Chat below, so a copy that reports Chat must have taken
  // the stored value and not the one from creation.
  auto created = co_await create_session(store, dir, "Plan", SessionType::Scheduled, config::ZelvoMode::Approve);
  EXPECT_TRUE(created.has_value());
  if (!created) co_return Session{};
  // The update carries no store of its own here; store_apply_session_update gets the store as an
  // argument. Each session_update_ call takes the update by move and hands it back, so the result
  // must be assigned again.
  SessionUpdate update = new_session_update(nullptr, created->id);
  // The text equals the name from creation; what changes is user_set_name, which the first test
  // expects true on the source and false on the copy.
  update = session_update_user_name(std::move(update), "Plan");
  ExtensionData data;
  data.set("enabled_extensions", "v0", Json{{"extensions", Json::array()}});
  data.set("todo", "v0", Json("1. write"));
  update = session_update_extension_data(std::move(update), data);
  update = session_update_schedule_id(std::move(update), std::string("nightly"));
  recipe::Recipe recipe;
  recipe.title = "Plan";
  recipe.description = "Plans the week";
  recipe.prompt = "Plan for {{ team }}";
  update = session_update_recipe(std::move(update), recipe);
  update = session_update_user_recipe_values(std::move(update), std::map<std::string, std::string>{{"team", "core"}});
  update = session_update_project_id(std::move(update), std::string("project-7"));
  update = session_update_provider_name(std::move(update), "alpha");
  pt::ModelConfig model;
  model.model_name = "model-a";
  model.temperature = 0.5F;
  update = session_update_model_config(std::move(update), model);
  update = session_update_zelvo_mode(std::move(update), config::ZelvoMode::Chat);
  update = session_update_system_prompt_override(std::move(update), std::string("Be brief."));
  update = session_update_system_prompt_extras(std::move(update), {{"style", "terse"}});
  update = session_update_container_id(std::move(update), std::string("box-1"));
  // One usage value serves both the current and the accumulated figures; a nonzero total is enough
  // to tell them from the empty Usage that a copy starts with.
  pt::Usage usage;
  usage.total_tokens = 1234;
  update = session_update_usage(std::move(update), usage);
  update = session_update_accumulated_usage(std::move(update), usage);
  update = session_update_accumulated_cost(std::move(update), 0.75);
  auto archived = zelvo_common::parse_rfc3339("2026-01-02T03:04:05Z");
  EXPECT_TRUE(archived.has_value());
  if (archived) update = session_update_archived_at(std::move(update), *archived);
  update = session_update_parent_session_id(std::move(update), "20260101_1");
  auto applied = co_await store_apply_session_update(store, std::move(update));
  EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().display());
  auto conversation = three_messages();
  auto replaced = co_await replace_conversation(store, created->id, conversation);
  EXPECT_TRUE(replaced.has_value());
  // Read back with the conversation, so the tests compare the copy with what the store returns,
  // including message_count and last_message_at, and not with the values set above.
  auto stored = co_await get_session(store, created->id, true);
  EXPECT_TRUE(stored.has_value());
  co_return stored ? *stored : Session{};
}

TEST(SessionCopy, TakesTheSettingsAndConversationButStartsAsANewRow) {
  run_io([](boost::asio::any_io_executor) -> awaitable<void> {
    zelvo_testing::TempDir dir;
    SessionStore store(dir.path() / "data");
    Session source = co_await rich_source(store, dir.path());
    EXPECT_EQ(ids_of(source.conversation), (std::vector<std::string>{"m1", "m2", "m3"}));

    auto copied = co_await copy_session(store, source.id, "Plan (copy)");
    EXPECT_TRUE(copied.has_value()) << (copied ? "" : copied.error().display());
    if (!copied) co_return;
    const Session& copy = *copied;
    EXPECT_NE(copy.id, source.id);
    EXPECT_EQ(copy.name, "Plan (copy)");
    EXPECT_EQ(copy.working_dir, source.working_dir);
    EXPECT_EQ(copy.session_type, SessionType::Scheduled);
    EXPECT_EQ(copy.zelvo_mode, config::ZelvoMode::Chat);
    EXPECT_EQ(copy.extension_data, source.extension_data);
    EXPECT_EQ(copy.schedule_id, "nightly");
    EXPECT_EQ(copy.recipe, source.recipe);
    EXPECT_EQ(copy.user_recipe_values, source.user_recipe_values);
    EXPECT_EQ(copy.project_id, "project-7");
    EXPECT_EQ(copy.provider_name, "alpha");
    EXPECT_EQ(copy.model_config, source.model_config);
    EXPECT_EQ(copy.system_prompt_override, "Be brief.");
    EXPECT_EQ(copy.system_prompt_extras, source.system_prompt_extras);
    EXPECT_EQ(copy.container, source.container);
    // Two absent containers would also compare equal, so this shows that a container really
    // reached the source and the copy.
    EXPECT_TRUE(copy.container.has_value());

    // What a new row starts with, whatever the source had.
    EXPECT_FALSE(copy.user_set_name);
    EXPECT_FALSE(copy.archived_at.has_value());
    EXPECT_FALSE(copy.parent_session_id.has_value());
    EXPECT_EQ(copy.usage, pt::Usage{});
    EXPECT_EQ(copy.accumulated_usage, pt::Usage{});
    EXPECT_FALSE(copy.accumulated_cost.has_value());

    // Every message with its id, time and content, in order; the counts follow.
    EXPECT_EQ(copy.conversation, source.conversation);
    EXPECT_EQ(copy.message_count, source.message_count);
    EXPECT_EQ(copy.last_message_at, source.last_message_at);

    // The source is only read.
    auto after = co_await get_session(store, source.id, true);
    EXPECT_TRUE(after.has_value());
    if (after) {
      EXPECT_EQ(after->name, "Plan");
      EXPECT_TRUE(after->user_set_name);
      EXPECT_EQ(ids_of(after->conversation), (std::vector<std::string>{"m1", "m2", "m3"}));
    }
  });
}

TEST(SessionCopy, ATimeOfTheSourceSelectsTheSameMessageInTheCopy) {
  run_io([](boost::asio::any_io_executor) -> awaitable<void> {
    zelvo_testing::TempDir dir;
    SessionStore store(dir.path() / "data");
    Session source = co_await rich_source(store, dir.path());
    auto copied = co_await copy_session(store, source.id, "cut");
    EXPECT_TRUE(copied.has_value());
    if (!copied || !source.conversation) co_return;
    // The middle message's time, 200, is read from the source and used on the copy. This works
    // only because copying keeps each created time.
    const std::int64_t second = (*source.conversation)[1].created;
    auto cut = co_await truncate_conversation(store, copied->id, second);
    EXPECT_TRUE(cut.has_value());
    auto copy = co_await get_session(store, copied->id, true);
    EXPECT_TRUE(copy.has_value());
    if (copy) {
      // The cut removes the message at the given time as well as later ones: with times 100, 200
      // and 300 and a cut at 200, only m1 remains.
      EXPECT_EQ(ids_of(copy->conversation), std::vector<std::string>{"m1"});
    }
    // The copy has its own messages, so cutting it leaves all three in the source.
    auto kept = co_await get_session(store, source.id, true);
    EXPECT_TRUE(kept.has_value());
    if (kept) {
      EXPECT_EQ(ids_of(kept->conversation), (std::vector<std::string>{"m1", "m2", "m3"}));
    }
  });
}

TEST(SessionCopy, ASourceWithoutMessagesGivesACopyWithoutMessages) {
  run_io([](boost::asio::any_io_executor) -> awaitable<void> {
    zelvo_testing::TempDir dir;
    SessionStore store(dir.path() / "data");
    auto source = co_await create_session(store, dir.path(), "Empty", SessionType::Acp, config::ZelvoMode::Auto);
    EXPECT_TRUE(source.has_value());
    if (!source) co_return;
    SessionUpdate update = session_update_project_id(new_session_update(nullptr, source->id), std::string("p"));
    auto applied = co_await store_apply_session_update(store, std::move(update));
    EXPECT_TRUE(applied.has_value());
    auto copied = co_await copy_session(store, source->id, "Empty (copy)");
    EXPECT_TRUE(copied.has_value());
    if (!copied) co_return;
    // An empty conversation is present but has no elements; the copy isn't returned with the field
    // unset.
    EXPECT_TRUE(copied->conversation.has_value());
    if (copied->conversation) {
      EXPECT_TRUE(copied->conversation->empty());
    }
    EXPECT_EQ(copied->message_count, 0u);
    EXPECT_EQ(copied->project_id, "p");
    EXPECT_EQ(copied->session_type, SessionType::Acp);
  });
}

TEST(SessionCopy, AMissingSourceFailsBeforeAnythingIsWritten) {
  run_io([](boost::asio::any_io_executor) -> awaitable<void> {
    zelvo_testing::TempDir dir;
    SessionStore store(dir.path() / "data");
    auto kept = co_await create_session(store, dir.path(), "Kept", SessionType::Acp, config::ZelvoMode::Auto);
    EXPECT_TRUE(kept.has_value());
    // The directory is new and holds just the Kept session, so this id can't be found.
    auto copied = co_await copy_session(store, "20200101_9", "ghost (copy)");
    EXPECT_FALSE(copied.has_value());
    if (!copied) {
      EXPECT_EQ(copied.error().kind, StoreError::Kind::NotFound);
      EXPECT_EQ(copied.error().message, "Session not found");
    }
    std::size_t count = co_await count_sessions(store);
    // Only Kept is listed: the failed copy left no new row behind.
    EXPECT_EQ(count, 1u);
  });
}

}  // namespace
}  // namespace zelvo::session
