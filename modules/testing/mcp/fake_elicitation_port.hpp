#pragma once

// Stands in for the agent's action-required manager where a server's question would reach the
// user: records each question and answers with what the test scripted (an answer, an error text,
// or no answer until the test gives one).

#include <chrono>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zelvo-common/cancellation.hpp"
#include "zelvo-mcp/elicitation_port.hpp"

namespace zelvo_testing {

class FakeElicitationPort final : public zelvo_mcp::ElicitationPort {
 public:
  using Outcome = std::expected<zelvo_mcp::ElicitationAnswer, std::string>;

  struct Question {
    std::string session_id;
    std::string tool_call_request_id;
    std::string message;
    nlohmann::ordered_json requested_schema;
    std::chrono::seconds timeout{0};
  };

  // Answers in turn; once they run out, questions wait for `release` (or their time-out, as
  // the real manager does: "Timeout waiting for user response").
  std::deque<Outcome> outcomes;
  std::vector<Question> questions;

  // Lets every waiting question go with this outcome.
  void release(Outcome outcome) {
    released_ = std::move(outcome);
    release_token_.cancel();
  }

  boost::asio::awaitable<Outcome> request_elicitation(std::string session_id, std::string tool_call_request_id,
                                                      std::string message, nlohmann::ordered_json requested_schema,
                                                      std::chrono::seconds timeout) override {
    questions.push_back(Question{std::move(session_id), std::move(tool_call_request_id), std::move(message),
                                 std::move(requested_schema), timeout});
    if (!outcomes.empty()) {
      Outcome next = std::move(outcomes.front());
      outcomes.pop_front();
      co_return next;
    }
    auto token = release_token_;
    auto released = co_await zelvo_common::run_unless_cancelled(token, wait_for(timeout));
    if (released) co_return std::unexpected(std::string("Timeout waiting for user response"));
    co_return released_.value_or(std::unexpected(std::string("Response channel closed")));
  }

 private:
  static boost::asio::awaitable<void> wait_for(std::chrono::seconds timeout) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  zelvo_common::CancellationToken release_token_;
  std::optional<Outcome> released_;
};

}  // namespace zelvo_testing
