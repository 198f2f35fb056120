/*
 * Checks the behaviour the Provider base class supplies when a subclass provides little more than
 * a name, a stream and a model list. The tests script a FakeProvider through its public fields,
 * drive the base coroutines to their end with run_async, and compare the outcome with literals or
 * with the canonical registry. The base methods reach the fake through its virtual overrides, so
 * provider_name decides which registry records are found. Scripted failures are expected to come
 * back as equal ProviderError values.
 */
#include <gtest/gtest.h>

#include <map>

#include "testing/async_run.hpp"
#include "zelvo-provider-types/canonical_model.hpp"
#include "zelvo-provider-types/canonical_registry.hpp"
#include "zelvo-provider-types/provider.hpp"
#include "zelvo/config/zelvo_mode.hpp"

using namespace zelvo_provider_types;
using zelvo_testing::run_async;
namespace asio = boost::asio;

namespace {

// A provider that overrides only what the defaults need: a name, a scripted stream and a model
// list. Records the arguments of its last `stream` call.
class FakeProvider : public Provider {
 public:
  std::string provider_name = "fake";
  // An item is either a delta or an error met midway. With no items the stream opens and then ends
  // without a message.
  std::vector<MessageStreamItem> items;
  // When set, `stream` fails before there is a stream at all, unlike an error placed in `items`,
  // which arrives after a successful open.
  std::optional<ProviderError> open_failure;
  // Holds the list or the failure, so one field scripts both outcomes of the model list call.
  std::expected<std::vector<std::string>, ProviderError> supported = std::vector<std::string>{};
  bool skip_filtering = false;

  struct Call {
    std::string model;
    std::string system_prompt;
    std::size_t messages = 0;
    std::vector<std::string> tools;
  };
  // Mutable because `stream` is const. It stays empty until the body of `stream` has run, so a
  // test must check it before reading through it.
  mutable std::optional<Call> last_call;

  std::string name() const override { return provider_name; }

  ProviderResult<MessageStreamPtr> stream(const ModelConfig& model, std::string_view system_prompt,
                                          std::span<const Message> messages,
                                          std::span<const mcp::Tool> tools) const override {
    // The prompt and the tool names are copied into owned strings, because the view and the spans
    // belong to the caller and may be gone when the test looks at the record.
    Call call{model.model_name, std::string(system_prompt), messages.size(), {}};
    for (const auto& t : tools) call.tools.push_back(t.name);
    // Stored ahead of the failure check, so a call that fails to open is recorded as well.
    last_call = std::move(call);
    if (open_failure) co_return std::unexpected(*open_failure);
    co_return message_stream_of(items);
  }

  ProviderResult<std::vector<std::string>> fetch_supported_models() const override { co_return supported; }
  bool skips_canonical_filtering() const override { return skip_filtering; }
};

// A delta with one text piece from the assistant and no usage. Usage travels in a separate delta
// that has no message.
MessageStreamItem text_delta(std::string text) {
  Message m;
  m.role = Role::Assistant;
  m.content.push_back(text_item(std::move(text)));
  return StreamDelta{std::move(m), std::nullopt};
}

// Calls `complete` with fixed arguments, two messages and one tool, so the recorded call has known
// counts. The locals behind the spans outlive the coroutine because run_async returns its finished
// result before they are destroyed.
std::expected<ProviderReply, ProviderError> complete_with(const Provider& p) {
  auto model = bare_model_config("m-1");
  std::vector<Message> messages(2, new_user_message());
  std::vector<mcp::Tool> tools(1);
  tools[0].name = "developer__shell";
  return run_async(p.complete(model, "be brief", messages, tools));
}

}  // namespace

TEST(ProviderComplete, DrainsTheStream) {
  FakeProvider p;
  ProviderUsage usage{.model = "m-1"};
  // The last item carries usage and no message, so draining has to accept a delta without text and
  // still keep its usage.
  p.items = {text_delta("a"), text_delta("b"), text_delta("c"), StreamDelta{std::nullopt, usage}};
  auto reply = complete_with(p);
  ASSERT_TRUE(reply);
  EXPECT_EQ(concat_text(reply->message), "abc");
  // One content item, not three: "a", "b" and "c" are joined into the same text item while the
  // stream is drained.
  EXPECT_EQ(reply->message.content.size(), 1u);
  EXPECT_EQ(reply->usage, usage);
  ASSERT_TRUE(p.last_call);
  EXPECT_EQ(p.last_call->model, "m-1");
  EXPECT_EQ(p.last_call->system_prompt, "be brief");
  EXPECT_EQ(p.last_call->messages, 2u);
  EXPECT_EQ(p.last_call->tools, std::vector<std::string>{"developer__shell"});
}

TEST(ProviderComplete, FailuresPassThroughUnchanged) {
  FakeProvider opening;
  opening.open_failure = ProviderError::rate_limit_exceeded("slow down", std::chrono::seconds(3));
  auto r1 = complete_with(opening);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), *opening.open_failure);

  FakeProvider midway;
  // Text that arrived before the error is not handed back as a partial reply; the error replaces
  // it.
  midway.items = {text_delta("partial"), std::unexpected(ProviderError::server_error("overloaded"))};
  auto r2 = complete_with(midway);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), ProviderError::server_error("overloaded"));

  // Nothing is scripted, so the stream ends normally. `complete` must turn the missing message
  // into an error instead of returning an empty reply.
  FakeProvider empty;
  auto r3 = complete_with(empty);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().to_string(), "Execution error: Stream yielded no message");
}

TEST(ProviderContextLimit, ConfiguredThenRegistryThenFallback) {
  FakeProvider p;
  p.provider_name = "openai";
  // Neither a configured value nor a record exists for this name, which leaves the fallback of
  // 128000.
  EXPECT_EQ(run_async(p.context_limit("no-such-model-anywhere", std::nullopt)), 128000u);
  // A configured 0 counts as a value and is returned as it stands. This differs from a 0 in a
  // catalogue record, which leads on to the fallback.
  EXPECT_EQ(run_async(p.context_limit("no-such-model-anywhere", 0)), 0u);
  // The configured 4096 wins although the registry knows 8192 for this model.
  EXPECT_EQ(run_async(p.context_limit("gpt-4", 4096)), 4096u);

  // The record is pinned first, so a changed catalogue value shows up here and not merely as a
  // wrong context_limit result.
  auto record = canonical_model_lookup("openai", "gpt-4");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->limit.context, 8192u);
  EXPECT_EQ(run_async(p.context_limit("gpt-4", std::nullopt)), 8192u);

  // A catalogue record without a context limit (stored as 0) gives no answer of its own.
  FakeProvider cf;
  cf.provider_name = "cloudflare-workers-ai";
  auto limitless = canonical_model_lookup("cloudflare-workers-ai", "llama-guard-3-8b");
  ASSERT_TRUE(limitless);
  EXPECT_EQ(limitless->limit.context, 0u);
  EXPECT_EQ(run_async(cf.context_limit("llama-guard-3-8b", std::nullopt)), 128000u);
}

TEST(ProviderModelInfos, EveryNameInOrderThroughTheRegistry) {
  FakeProvider p;
  p.provider_name = "openai";
  // One name with a record and one without: the unknown name must keep its place in the list
  // instead of being dropped.
  p.supported = std::vector<std::string>{"gpt-4", "no-such-model"};
  auto infos = run_async(p.fetch_model_infos());
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 2u);
  EXPECT_EQ((*infos)[0], canonical_model_info("openai", "gpt-4"));
  EXPECT_EQ((*infos)[0].context_limit, 8192u);
  EXPECT_EQ((*infos)[1].name, "no-such-model");
  // The limit is left empty for an unknown model; the 128000 fallback belongs to context_limit and
  // is not filled in here.
  EXPECT_FALSE((*infos)[1].context_limit);

  auto one = run_async(p.model_info("gpt-4"));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (*infos)[0]);

  p.supported = std::unexpected(ProviderError::network_error("down"));
  auto failed = run_async(p.fetch_model_infos());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ProviderError::network_error("down"));
}

namespace {

// Sets just the three properties the selection cases vary; the other fields keep their defaults.
CanonicalModel record(std::vector<Modality> input, bool tool_call, std::optional<std::string> release_date) {
  CanonicalModel m;
  m.modalities.input = std::move(input);
  m.tool_call = tool_call;
  m.release_date = std::move(release_date);
  return m;
}

}  // namespace

TEST(RecommendedModels, KeepDropAndSort) {
  // The transparent comparator std::less<> lets the lookup search with a string_view without
  // building a std::string.
  const std::map<std::string, CanonicalModel, std::less<>> records = {
      {"new", record({Modality::Text}, true, "2025-06-16")},
      {"old", record({Modality::Text, Modality::Image}, true, "2024-05-13")},
      {"old-too", record({Modality::Text}, true, "2024-05-13")},
      {"undated-record", record({Modality::Text}, true, std::nullopt)},
      {"no-tools", record({Modality::Text}, false, "2026-01-01")},
      {"image-only", record({Modality::Image}, true, "2026-01-01")},
  };
  // Returns a pointer into `records`, valid while the map lives, and nullptr for a name without a
  // record.
  CanonicalRecordLookup lookup = [&](std::string_view name) -> const CanonicalModel* {
    auto it = records.find(name);
    return it == records.end() ? nullptr : &it->second;
  };
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V supported;
    bool include_without_tools;
    V expected;
  };
  // In the first case "new" (2025) precedes "old" (2024), then "a" and "b", which have no record,
  // follow by name. In the second, "old-too" stays ahead of "old" because their dates are equal,
  // although by name it would come after. When every name is dropped the input comes back unsorted
  // instead of an empty list.
  const Case cases[] = {
      {"newest first, then undated by name", {"b", "old", "a", "new"}, false, {"new", "old", "a", "b"}},
      {"equal dates keep their order", {"old-too", "old", "new"}, false, {"new", "old-too", "old"}},
      {"a record without date sorts with the unknown names", {"zz", "undated-record", "old"}, false,
       {"old", "undated-record", "zz"}},
      {"no tool calls dropped when the switch is off", {"no-tools", "old"}, false, {"old"}},
      {"no tool calls kept when the switch is on", {"old", "no-tools"}, true, {"no-tools", "old"}},
      {"no text input is always dropped", {"image-only", "old"}, true, {"old"}},
      {"nothing kept: the supported list as it came", {"no-tools", "image-only"}, false, {"no-tools", "image-only"}},
      {"empty list", {}, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_recommended_models(c.supported, c.include_without_tools, lookup), c.expected) << c.name;
  }
}

TEST(RecommendedModels, DefaultUsesTheRegistry) {
  FakeProvider p;
  p.provider_name = "openai";
  // The names are out of order on purpose. With the switch off "o1-mini" is dropped, the dated
  // models come newest first, and the two unknown names follow alphabetically.
  p.supported = std::vector<std::string>{"o1-mini", "zzz-unknown", "gpt-4o", "gpt-4", "gpt-4o-mini", "aaa-unknown"};
  using V = std::vector<std::string>;
  auto without_tools = run_async(p.fetch_recommended_models(false));
  ASSERT_TRUE(without_tools);
  EXPECT_EQ(*without_tools, (V{"gpt-4o-mini", "gpt-4o", "gpt-4", "aaa-unknown", "zzz-unknown"}));

  auto with_all = run_async(p.fetch_recommended_models(true));
  ASSERT_TRUE(with_all);
  // With the switch on all six names survive. Just the size and the presence of "o1-mini" are
  // pinned here, not the order.
  EXPECT_EQ(with_all->size(), 6u);
  EXPECT_NE(std::ranges::find(*with_all, "o1-mini"), with_all->end());

  auto infos = run_async(p.fetch_recommended_model_infos(false));
  ASSERT_TRUE(infos);
  // The sizes must match before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(infos->size(), without_tools->size());
  for (std::size_t i = 0; i < infos->size(); ++i) EXPECT_EQ((*infos)[i].name, (*without_tools)[i]);
}

TEST(RecommendedModels, SkippingCanonicalFilteringKeepsTheListAsIs) {
  FakeProvider p;
  p.provider_name = "openai";
  p.skip_filtering = true;
  p.supported = std::vector<std::string>{"zzz", "o1-mini", "gpt-4"};
  auto r = run_async(p.fetch_recommended_models(false));
  ASSERT_TRUE(r);
  // The other test shows that "o1-mini" would be dropped and the rest sorted for this provider, so
  // an unchanged list proves that neither step ran.
  EXPECT_EQ(*r, *p.supported);
}

TEST(RecommendedModels, ModelListFailurePassesThrough) {
  FakeProvider p;
  p.supported = std::unexpected(ProviderError::authentication("expired"));
  auto names = run_async(p.fetch_recommended_models(false));
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error(), ProviderError::authentication("expired"));
  auto infos = run_async(p.fetch_recommended_model_infos(true));
  ASSERT_FALSE(infos);
  EXPECT_EQ(infos.error(), ProviderError::authentication("expired"));
}

TEST(ProviderCanonicalMapping, DefaultNormalisesThroughTheRegistry) {
  FakeProvider p;
  p.provider_name = "openai";
  // The date suffix is removed and the provider is put in front: "gpt-4o-2024-08-06" becomes
  // "openai/gpt-4o".
  auto dated = run_async(p.map_to_canonical_model("gpt-4o-2024-08-06"));
  ASSERT_TRUE(dated);
  EXPECT_EQ(*dated, "openai/gpt-4o");
  auto unknown = run_async(p.map_to_canonical_model("no-such-model"));
  // There are two layers: the outer result says the call succeeded, the inner optional is empty
  // because no canonical model was found.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST(ProviderDefaults, FlagsAndHooks) {
  FakeProvider p;
  EXPECT_EQ(p.retry_config(), (ProviderRetryConfig{3, 1000, 2.0, 30000, false}));
  EXPECT_FALSE(p.provider_session_id());
  EXPECT_FALSE(p.manages_own_context());
  EXPECT_FALSE(p.runs_external_agent());
  EXPECT_TRUE(p.receives_agent_tools());
  EXPECT_TRUE(p.is_session_independent());
  EXPECT_FALSE(p.thinking_effort_state());
  EXPECT_EQ(p.subscribe_updates(), nullptr);

  // The qualified call bypasses the fake's override and runs the base version, which gives an
  // empty list and no error.
  auto supported = run_async(p.Provider::fetch_supported_models());
  ASSERT_TRUE(supported);
  EXPECT_TRUE(supported->empty());

  // The two unsupported operations report different kinds of error, execution_error here and
  // not_implemented for the refresh, so callers can tell them apart.
  auto oauth = run_async(p.configure_oauth());
  ASSERT_FALSE(oauth);
  EXPECT_EQ(oauth.error(), ProviderError::execution_error("OAuth configuration not supported by this provider"));
  auto refresh = run_async(p.refresh_credentials());
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error(), ProviderError::not_implemented("credential refresh not supported by this provider"));

  EXPECT_TRUE(run_async(p.load_session("s-1")));
  EXPECT_TRUE(run_async(p.update_mode("s-1", zelvo::config::ZelvoMode::Approve)));
  EXPECT_TRUE(run_async(p.apply_model_selection(bare_model_config("m"))));
  auto effort = run_async(p.set_thinking_effort("high"));
  // The call itself succeeds, while the value inside it tests false.
  ASSERT_TRUE(effort);
  EXPECT_FALSE(*effort);
  // There is no result to compare; the check is that the coroutine runs to its end.
  run_async(p.close_session("s-1"));
}
