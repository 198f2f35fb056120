/*
 * Gives model-call tests a session to run in and ways to check what a call produced. A
 * SpanCollector must exist before the spans of interest end: its listener copies each one into a
 * mutex-guarded list, which named() filters later. Failures built by error_item can be scripted
 * among a reply's items, and drain_stream hands them back in place with the rest.
 */
#pragma once

// Helpers of the model-call tests: the spans that ended while a collector lived, a provider
// stream item for a failure, and a reader that drains a reply stream.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/async_run.hpp"
#include "testing/core/scripted_provider.hpp"
#include "testing/core/store_test_support.hpp"
#include "zelvo-provider-types/message_stream.hpp"
#include "zelvo/session/session_creation.hpp"
#include "zelvo/tracing/span.hpp"

namespace zelvo::agents::test_support {

using zelvo::test_support::ScriptedProvider;
using zelvo::test_support::ScriptedReply;
using zelvo::test_support::text_delta;
using zelvo::test_support::tool_call_delta;
using zelvo::test_support::usage_item;
using zelvo_testing::run_async;
using Json = nlohmann::ordered_json;
using session::test_support::TempDir;

// A new user session in `store`, working in /work/project.
inline session::Session created_session(session::SessionStore& store) {
  auto created = run_async(session::create_session(store, "/work/project", "s", session::SessionType::User,
                                                   zelvo::config::ZelvoMode::Auto));
  EXPECT_TRUE(created) << (created ? "" : created.error().display());
  // A failed creation is reported above, yet the test carries on with a default-constructed
  // session.
  return created ? std::move(*created) : session::Session{};
}

struct EndedSpan {
  std::string name;
  // The transparent std::less<> lets attribute() look up a string_view without building a string.
  std::map<std::string, nlohmann::ordered_json, std::less<>> attributes;
  std::string parent;  // the parent's name, empty for none

  std::optional<nlohmann::ordered_json> attribute(std::string_view field) const {
    const auto found = attributes.find(field);
    if (found == attributes.end()) return std::nullopt;
    return found->second;
  }
};

// Collects every span that ends while it lives.
class SpanCollector {
 public:
  SpanCollector() {
    // The listener shares ownership of the state instead of capturing the collector, so a call
    // still running during destruction has a live mutex and list.
    tracing::set_span_end_listener([state = state_](const tracing::Span& span) {
      std::lock_guard lock(state->mutex);
      state->ended.push_back(EndedSpan{span.name(), span.attributes(), span.parent() ? span.parent()->name() : ""});
    });
  }
  // No earlier listener is restored, so collectors should not overlap.
  ~SpanCollector() { tracing::set_span_end_listener(nullptr); }
  SpanCollector(const SpanCollector&) = delete;
  SpanCollector& operator=(const SpanCollector&) = delete;

  // Returns copies in the order the spans ended, unaffected by spans that end later.
  std::vector<EndedSpan> named(std::string_view name) const {
    std::lock_guard lock(state_->mutex);
    std::vector<EndedSpan> out;
    for (const auto& s : state_->ended)
      if (s.name == name) out.push_back(s);
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<EndedSpan> ended;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline zelvo_provider_types::MessageStreamItem error_item(zelvo_provider_types::ProviderError error) {
  // As a stream item this fails after the stream has opened, unlike ScriptedReply::open_error.
  return zelvo_provider_types::MessageStreamItem(std::unexpect, std::move(error));
}

// Only an empty optional ends the loop, not an error: a text, a failure and the end give two
// items. A reply with hang set never finishes here.
inline boost::asio::awaitable<std::vector<zelvo_provider_types::MessageStreamItem>> drain_stream(
    zelvo_provider_types::MessageStreamPtr stream) {
  std::vector<zelvo_provider_types::MessageStreamItem> items;
  while (auto item = co_await stream->next()) items.push_back(std::move(*item));
  co_return items;
}

}  // namespace zelvo::agents::test_support
