/*
 * Checks four helpers one at a time: writing, reading and attaching the mutation marker, turning a
 * configured extension into a wire entry through a caller's converter, deciding whether `/doctor`
 * has the extension it requires, and releasing a pending request when its guard is destroyed. The
 * doctor tests combine a session's stored set with a configuration file written during the test.
 * The guard tests run an `io_context` by hand, because a release is only queued by the destructor
 * and takes effect once the context runs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/async_run.hpp"
#include "testing/expected_matchers.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/json_tree.hpp"
#include "zelvo/agents/extension_manager/configured_extension_entry.hpp"
#include "zelvo/agents/extension_manager/doctor_precondition.hpp"
#include "zelvo/agents/extension_manager/extension_mutation.hpp"
#include "zelvo/agents/extension_manager/pending_request_guard.hpp"
#include "zelvo/config/config.hpp"
#include "zelvo/session/enabled_extensions.hpp"

using namespace zelvo::agents;
using zelvo::config::ExtensionConfig;
using zelvo_provider_types::mcp::CallToolResult;
using Json = nlohmann::ordered_json;
using zelvo_testing::ErrorIs;

namespace {

// These four helpers give the same name to different kinds of configuration, which lets the doctor
// cases vary the kind while the key stays the same.
ExtensionConfig builtin(std::string name) { return ExtensionConfig::Builtin{.name = std::move(name)}; }
ExtensionConfig platform_extension(std::string name) { return ExtensionConfig::Platform{.name = std::move(name)}; }
ExtensionConfig stdio(std::string name) {
  return ExtensionConfig::Stdio{.name = std::move(name), .description = "", .cmd = "run"};
}
ExtensionConfig http(std::string name) {
  return ExtensionConfig::StreamableHttp{.name = std::move(name), .description = "", .uri = "https://example.com/"};
}

}  // namespace

// --- mutation marker -----------------------------------------------------------------------------

TEST(ExtensionMutation, WrittenAndReadAsTheActionAndTheName) {
  const ExtensionMutation enable{ExtensionMutation::Action::Enable, "Developer"};
  const ExtensionMutation disable{ExtensionMutation::Action::Disable, "memory"};
  // Comparing the dumped text fixes the order of the keys and the lower-case action words, not
  // just the values.
  EXPECT_EQ(zelvo_common::to_json_value(enable).dump(), R"({"action":"enable","name":"Developer"})");
  EXPECT_EQ(zelvo_common::to_json_value(disable).dump(), R"({"action":"disable","name":"memory"})");
  for (const auto& m : {enable, disable}) {
    EXPECT_EQ(zelvo_common::read_from_value(zelvo_common::to_json_value(m), read_extension_mutation), m);
  }
  // Reading is strict: the action must match in case, so `Enable` is refused like `toggle`. The
  // field is called `name` here, whereas the tool's arguments call it `extension_name`.
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"action", "toggle"}, {"name", "x"}}, "unknown variant `toggle`, expected `enable` or `disable`"},
      {Json{{"action", "enable"}}, "missing field `name`"},
      {Json{{"action", "Enable"}, {"name", "x"}}, "unknown variant `Enable`, expected `enable` or `disable`"},
  };
  for (const auto& [value, message] : refused) {
    EXPECT_THAT(zelvo_common::read_from_value(value, read_extension_mutation), ErrorIs(message)) << value.dump();
  }
}

TEST(ExtensionMutation, WithExtensionMutationSetsOnlyItsOwnMetadataEntry) {
  const ExtensionMutation mutation{ExtensionMutation::Action::Disable, "todo"};
  const Json marker = Json{{"action", "disable"}, {"name", "todo"}};
  // The key is `zelvo_extension_mutation`, 5 + 1 + 9 + 1 + 8 = 24 characters, and the expectations
  // below spell it out instead of using the constant, so a renamed key fails here.
  EXPECT_EQ(kExtensionMutationMetaKey.size(), 24u);

  CallToolResult bare;
  bare.content.push_back(zelvo_provider_types::mcp::Content{});
  auto marked = with_extension_mutation(mutation, bare);
  ASSERT_TRUE(marked.meta);
  EXPECT_EQ(*marked.meta, (Json{{"zelvo_extension_mutation", marker}}));
  EXPECT_EQ(marked.content, bare.content);

  CallToolResult carrying;
  // A marker that is already there is overwritten, not merged or added twice. It sits between two
  // other members because `ordered_json` compares order too, so the new marker has to take the old
  // one's place.
  carrying.meta = Json{{"before", 1},
                       {"zelvo_extension_mutation", {{"action", "enable"}, {"name", "old"}}},
                       {"after", {{"x", true}}}};
  auto replaced = with_extension_mutation(mutation, carrying);
  EXPECT_EQ(*replaced.meta,
            (Json{{"before", 1}, {"zelvo_extension_mutation", marker}, {"after", {{"x", true}}}}));

  CallToolResult odd;
  // Metadata that is a string cannot hold an entry, so it is replaced by an object with just the
  // marker.
  odd.meta = Json("not a map");
  EXPECT_EQ(*with_extension_mutation(mutation, odd).meta, (Json{{"zelvo_extension_mutation", marker}}));
}

// --- configured-extension entry ------------------------------------------------------------------

namespace {

struct Wire {
  std::string type;
  std::string name;
  bool operator==(const Wire&) const = default;
};

// Converts builtin and stdio configurations, has no wire form for platform ones and refuses
// streamable_http ones.
std::expected<std::optional<Wire>, std::string> convert(ExtensionConfig config) {
  // An empty optional means that there is nothing to send and is no failure; the error side is
  // kept for a conversion that went wrong.
  if (config.is<ExtensionConfig::Platform>()) return std::nullopt;
  if (config.is<ExtensionConfig::StreamableHttp>()) return std::unexpected("cannot convert " + config.name());
  return Wire{std::string(config.type_tag()), config.name()};
}

}  // namespace

TEST(ConfiguredExtensionEntry, CarriesTheWireFormTheKeyAndTheFlag) {
  // The key is derived from the name by lowering the case and dropping spaces, so `My Tool` gives
  // `mytool`, while the wire form keeps the name as written. A hyphen stays, as `run-it` shows
  // below.
  auto entry = configured_extension_entry(zelvo::config::ExtensionEntry{builtin("My Tool"), true}, convert);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(*entry);
  EXPECT_EQ(**entry, (ConfiguredExtensionEntry<Wire>{Wire{"builtin", "My Tool"}, "mytool", true}));

  auto off = configured_extension_entry(zelvo::config::ExtensionEntry{stdio("Run-It"), false}, convert);
  ASSERT_TRUE(off && *off);
  EXPECT_EQ((*off)->key, "run-it");
  EXPECT_FALSE((*off)->enabled);

  // The call succeeds but yields no entry, so the outer and the inner value are checked
  // separately. The `true` flag does not force an entry into being.
  auto none = configured_extension_entry(zelvo::config::ExtensionEntry{platform_extension("todo"), true}, convert);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto failed = configured_extension_entry(zelvo::config::ExtensionEntry{http("remote"), true}, convert);
  EXPECT_THAT(failed, ErrorIs("cannot convert remote"));
}

// --- doctor precondition ---------------------------------------------------------------------------

namespace {

// The reply is compared character for character, so changing its wording means changing this text
// and the length checked at the end of the first doctor test.
constexpr std::string_view kDoctorText =
    "**Zelvo Doctor**\n\n`/doctor` requires the Developer extension, but it is disabled for this session.\n\n"
    "Enable it for this session and run `/doctor` again:\n- CLI: `/builtin developer`\n"
    "- Desktop: select **Developer** in the session extension selector.";

class DoctorTest : public ::testing::Test {
 protected:
  DoctorTest() { registry_.add({"developer", "developer", "Developer", "", false}); }
  // `config_` is built with this path before the file exists, and a test may write the file
  // between two checks; the later check has to see the new content.
  void configure(std::string_view yaml) { dir_.write("config.yaml", yaml); }
  // No value leaves the session without a stored set, while an empty vector stores an empty one.
  // The difference matters: with `developer` configured, the first satisfies the check and the
  // second does not.
  zelvo::session::Session session_with(std::optional<std::vector<ExtensionConfig>> stored) {
    zelvo::session::Session session;
    if (stored) {
      EXPECT_TRUE(zelvo::session::replace_enabled_extensions(session.extension_data, *stored));
    }
    return session;
  }
  // An empty result means that the requirement is met; otherwise the message is the reply to show
  // instead.
  std::optional<zelvo_provider_types::Message> check(const zelvo::session::Session& session) {
    return doctor_requires_developer(session, config_, registry_);
  }

  // `config_` takes its path from `dir_` in its own initializer, so `dir_` has to be declared
  // first.
  zelvo_testing::TempDir dir_;
  zelvo::config::Config config_{{dir_.path() / "config.yaml"}};
  zelvo::config::PlatformExtensionRegistry registry_;
};

constexpr std::string_view kDeveloperConfigured = R"(extensions:
  developer:
    enabled: true
    type: builtin
    name: developer
)";

}  // namespace

TEST_F(DoctorTest, TheDeveloperExtensionMustBeBuiltinOrPlatformWithThatKey) {
  struct Case {
    const char* what;
    std::vector<ExtensionConfig> stored;
    bool satisfied;
  };
  // Both the kind and the key have to fit. `Developer ` passes because case and the trailing space
  // are dropped, `developer2` fails on its key, and the stdio and HTTP ones fail on their kind
  // despite the right key. The last case stores an empty set, which still overrides the
  // configuration.
  const std::vector<Case> cases = {
      {"builtin", {stdio("x"), builtin("developer")}, true},
      {"builtin, other spelling of the key", {builtin("Developer ")}, true},
      {"platform", {platform_extension("developer")}, true},
      {"stdio named developer", {stdio("developer")}, false},
      {"streamable_http named developer", {http("developer")}, false},
      {"another key", {builtin("developer2")}, false},
      {"nothing enabled", {}, false},
  };
  // The configuration enables the developer extension; a stored set wins over it.
  configure(kDeveloperConfigured);
  for (const auto& c : cases) {
    auto message = check(session_with(c.stored));
    EXPECT_EQ(!message.has_value(), c.satisfied) << c.what;
    if (!message) continue;
    EXPECT_EQ(message->role, zelvo_provider_types::Role::Assistant) << c.what;
    EXPECT_EQ(zelvo_provider_types::concat_text(*message), kDoctorText) << c.what;
    EXPECT_EQ(message->content.size(), 1u);
  }
  EXPECT_EQ(kDoctorText.size(), 246u);
}

TEST_F(DoctorTest, WithoutAStoredSetTheConfiguredOnesCount) {
  EXPECT_TRUE(check(session_with(std::nullopt)));
  configure(kDeveloperConfigured);
  EXPECT_FALSE(check(session_with(std::nullopt)));
  // An unreadable stored set is no stored set.
  auto session = session_with(std::nullopt);
  // A bare string cannot be read as a set of extensions. The name and `v0` have to be the ones the
  // reader looks under, or this would only repeat the case of a missing set.
  session.extension_data.set("enabled_extensions", "v0", Json("broken"));
  EXPECT_FALSE(check(session));
}

// --- pending-request guard --------------------------------------------------------------------------

namespace {

struct PendingMap {
  // Before the map: the channels' senders in it go first.
  boost::asio::io_context io;
  std::shared_ptr<PendingRequestMap> map = std::make_shared<PendingRequestMap>();
  // The waiting side of the request registered under ("s", "r1").
  std::optional<zelvo_common::UnboundedReceiver<Json>> waiting;

  // Registers two requests of one session, so a test can see that releasing one leaves the other
  // alone. Both receivers are kept, so a channel does not lose its receiving side when the
  // constructor returns.
  PendingMap() {
    auto [sender, receiver] = zelvo_common::make_unbounded_channel<Json>(io.get_executor());
    map->entries.emplace(PendingRequestMap::Key{"s", "r1"}, std::move(sender));
    auto [other, other_receiver] = zelvo_common::make_unbounded_channel<Json>(io.get_executor());
    map->entries.emplace(PendingRequestMap::Key{"s", "r2"}, std::move(other));
    waiting.emplace(std::move(receiver));
    kept_.emplace(std::move(other_receiver));
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& [key, sender] : map->entries) out.push_back(key.first + "/" + key.second);
    return out;
  }

 private:
  std::optional<zelvo_common::UnboundedReceiver<Json>> kept_;
};

}  // namespace

TEST(PendingRequestGuard, ReleaseRemovesTheEntryAndClosesTheAnswerChannel) {
  PendingMap pending;
  {
    // Both guards end with this scope. The one moved from must do nothing, and the other one
    // queues the removal.
    PendingRequestGuard guard("s", "r1", pending.map, pending.io.get_executor());
    PendingRequestGuard moved(std::move(guard));  // released once, by the guard that holds it
  }
  // The removal runs as a task of its own, not at the drop.
  EXPECT_EQ(pending.keys(), (std::vector<std::string>{"s/r1", "s/r2"}));
  pending.io.run();
  EXPECT_EQ(pending.keys(), std::vector<std::string>{"s/r2"});
  // `run()` returns when the work is done and leaves the context stopped; without the restart, the
  // second `run()` would return at once and the receive below would not take place.
  pending.io.restart();
  // The outer optional tells whether the receive finished at all, the inner one what it returned.
  // With a single optional, a closed channel would look the same as a receive that never ended.
  std::optional<std::optional<Json>> answer;
  boost::asio::co_spawn(
      pending.io, [&]() -> boost::asio::awaitable<void> { answer = co_await pending.waiting->receive(); },
      boost::asio::detached);
  pending.io.run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);  // closed: its only sender is gone
}

TEST(PendingRequestGuard, AMissingEntryIsNoErrorAndADropOnAnotherThreadStillReleases) {
  PendingMap pending;
  // Joining makes sure that the guard is gone and its removal queued before `run()` starts. The
  // map is then changed on this thread, not on the one that dropped the guard.
  std::thread([&] { PendingRequestGuard guard("s", "r2", pending.map, pending.io.get_executor()); }).join();
  { PendingRequestGuard guard("s", "unknown", pending.map, pending.io.get_executor()); }
  pending.io.run();
  EXPECT_EQ(pending.keys(), std::vector<std::string>{"s/r1"});
}

TEST(PendingRequestGuard, WithoutARuntimeTheEntryStays) {
  PendingMap pending;
  { PendingRequestGuard guard("s", "r1", pending.map, std::nullopt); }
  // With no executor the guard has nowhere to queue the removal, and the destructor does not erase
  // the entry itself. Running the context shows that no task was left waiting either.
  pending.io.run();
  EXPECT_EQ(pending.keys(), (std::vector<std::string>{"s/r1", "s/r2"}));
}
