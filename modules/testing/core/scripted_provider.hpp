#pragma once

// A provider for whole-turn tests: each model call takes the next scripted reply, streams its
// items in order (text deltas, tool requests, usage, failures) and records what it was asked.
// A reply can also hang after its items until the call is abandoned, to test cancellation.

#include <chrono>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/session_context.hpp"
#include "zelvo-provider-types/message.hpp"
#include "zelvo-provider-types/message_stream.hpp"
#include "zelvo-provider-types/provider.hpp"

namespace zelvo::test_support {

namespace pt = zelvo_provider_types;

struct ScriptedReply {
  std::vector<pt::MessageStreamItem> items;
  // The stream opens with this failure instead of items.
  std::optional<pt::ProviderError> open_error;
  // After the items, the stream never ends (until the caller stops reading).
  bool hang = false;
};

// One call the provider received.
struct RecordedCall {
  pt::ModelConfig model;
  std::string system_prompt;
  std::vector<pt::Message> messages;
  std::vector<pt::mcp::Tool> tools;
  // The session id in scope when the call was made.
  std::optional<std::string> session_id;
};

inline pt::MessageStreamItem text_delta(std::string text, std::optional<std::string> id = "reply-1") {
  auto m = pt::with_text(pt::new_assistant_message(), text);
  m.id = std::move(id);
  return pt::StreamDelta{std::move(m), std::nullopt};
}

inline pt::MessageStreamItem tool_call_delta(std::string id, std::string tool, nlohmann::ordered_json arguments,
                                             std::optional<std::string> message_id = "reply-1") {
  auto m = pt::new_assistant_message();
  m.id = std::move(message_id);
  pt::ToolRequest request;
  request.id = std::move(id);
  pt::mcp::CallToolRequestParams call;
  call.name = std::move(tool);
  call.arguments = std::move(arguments);
  request.tool_call = std::move(call);
  m.content.emplace_back(std::move(request));
  return pt::StreamDelta{std::move(m), std::nullopt};
}

inline pt::MessageStreamItem usage_item(std::int32_t input, std::int32_t output, std::string model = "scripted-model") {
  pt::ProviderUsage u;
  u.model = std::move(model);
  u.usage.input_tokens = input;
  u.usage.output_tokens = output;
  u.usage.total_tokens = input + output;
  return pt::StreamDelta{std::nullopt, std::move(u)};
}

class ScriptedProvider : public pt::Provider {
 public:
  explicit ScriptedProvider(std::string name = "scripted") : name_(std::move(name)) {}

  void push(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  void push_text(std::string text, std::int32_t input = 10, std::int32_t output = 5) {
    push(ScriptedReply{{text_delta(std::move(text)), usage_item(input, output)}, std::nullopt, false});
  }
  std::vector<RecordedCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t remaining() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }
  // Drops the replies nobody asked for (a turn that was cancelled leaves its later ones).
  void clear_replies() {
    std::lock_guard lock(mutex_);
    replies_.clear();
  }

  std::string name() const override { return name_; }

  // Settings a test may change before the provider is used.
  bool manages_context = false;
  bool external_agent = false;
  pt::ProviderRetryConfig retry;
  std::expected<std::vector<std::string>, pt::ProviderError> recommended = std::vector<std::string>{};
  std::optional<std::string> session_id;
  std::expected<void, pt::ProviderError> load_result;
  std::expected<pt::ModelInfo, pt::ProviderError> info = std::unexpected(pt::ProviderError::not_implemented("no info"));
  // Off, a recorded call keeps no copy of the messages it was given (for benchmarks, where that
  // copy would be the provider's own cost).
  bool record_messages = true;

  // The provider-side sessions asked for with `load_session`, in order.
  std::vector<std::string> loaded_sessions() const {
    std::lock_guard lock(mutex_);
    return loaded_;
  }

  bool manages_own_context() const override { return manages_context; }
  bool runs_external_agent() const override { return external_agent; }
  pt::ProviderRetryConfig retry_config() const override { return retry; }
  pt::ProviderResult<std::vector<std::string>> fetch_recommended_models(bool) const override { co_return recommended; }
  std::optional<std::string> provider_session_id() const override { return session_id; }
  pt::ProviderResult<void> load_session(std::string_view id) const override {
    {
      std::lock_guard lock(mutex_);
      loaded_.emplace_back(id);
    }
    co_return load_result;
  }
  pt::ProviderResult<pt::ModelInfo> model_info(std::string_view) const override { co_return info; }

  pt::ProviderResult<pt::MessageStreamPtr> stream(const pt::ModelConfig& model, std::string_view system_prompt,
                                                  std::span<const pt::Message> messages,
                                                  std::span<const pt::mcp::Tool> tools) const override {
    return stream_parts(model, system_prompt, messages, {}, tools);
  }
  // Records the two parts as one list, as the model would read them.
  pt::ProviderResult<pt::MessageStreamPtr> stream_parts(const pt::ModelConfig& model, std::string_view system_prompt,
                                                        std::span<const pt::Message> head,
                                                        std::span<const pt::Message> rest,
                                                        std::span<const pt::mcp::Tool> tools) const override {
    ScriptedReply reply;
    {
      std::lock_guard lock(mutex_);
      std::vector<pt::Message> recorded;
      if (record_messages) {
        recorded.reserve(head.size() + rest.size());
        recorded.insert(recorded.end(), head.begin(), head.end());
        recorded.insert(recorded.end(), rest.begin(), rest.end());
      }
      calls_.push_back(RecordedCall{model, std::string(system_prompt), std::move(recorded), {tools.begin(), tools.end()},
                                    zelvo_common::current_session_id()});
      if (replies_.empty()) {
        reply.open_error = pt::ProviderError::execution_error("scripted provider has no reply left");
      } else {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    if (reply.open_error) co_return std::unexpected(std::move(*reply.open_error));
    auto executor = co_await boost::asio::this_coro::executor;
    pt::MessageStreamPtr stream = std::make_unique<Stream>(executor, std::move(reply));
    co_return stream;
  }

 private:
  class Stream final : public pt::MessageStream {
   public:
    Stream(boost::asio::any_io_executor executor, ScriptedReply reply)
        : timer_(std::move(executor)), items_(std::make_move_iterator(reply.items.begin()), std::make_move_iterator(reply.items.end())), hang_(reply.hang) {}
    boost::asio::awaitable<std::optional<pt::MessageStreamItem>> next() override {
      if (!items_.empty()) {
        auto item = std::move(items_.front());
        items_.pop_front();
        co_return item;
      }
      while (hang_) {
        timer_.expires_after(std::chrono::hours(1));
        co_await timer_.async_wait(boost::asio::use_awaitable);
      }
      co_return std::nullopt;
    }

   private:
    boost::asio::steady_timer timer_;
    std::deque<pt::MessageStreamItem> items_;
    bool hang_;
  };

  std::string name_;
  mutable std::mutex mutex_;
  mutable std::deque<ScriptedReply> replies_;
  mutable std::vector<RecordedCall> calls_;
  mutable std::vector<std::string> loaded_;
};

}  // namespace zelvo::test_support
