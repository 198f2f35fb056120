#pragma once

// The stream of action-required messages of one running tool call. The dispatch of a tool call
// registers it under (session id, tool call request id) and holds the guard for as long as the
// call runs; whatever must be put to the user meanwhile (an MCP server's elicitation) is sent into
// it and read from the guard, which passes it on to the turn. A sender never waits: a full or
// closed stream refuses the message at once.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "zelvo-provider-types/message.hpp"

namespace zelvo::agents {

inline constexpr std::size_t kToolCallQueueCapacity = 8;

class ToolCallQueue;

enum class ToolCallSendError { Full, Closed };

// "stream is full" / "stream closed".
std::string_view tool_call_send_error_text(ToolCallSendError error);

// One sending end of a tool call's queue. Copies are further sending ends; the receiver sees the
// queue end once every sending end is gone.
class ToolCallSender {
 public:
  explicit ToolCallSender(std::shared_ptr<ToolCallQueue> queue);
  ToolCallSender(const ToolCallSender& other);
  ToolCallSender(ToolCallSender&& other) noexcept;
  ToolCallSender& operator=(ToolCallSender other) noexcept;
  ~ToolCallSender();

  std::expected<void, ToolCallSendError> try_send(zelvo_provider_types::Message message) const;
  bool same_queue(const ToolCallQueue* queue) const { return queue_.get() == queue; }

 private:
  void release();
  std::shared_ptr<ToolCallQueue> queue_;
};

class ToolCallChannelGuard;

// The registered tool calls and the sending ends of their queues.
class ToolCallChannels : public std::enable_shared_from_this<ToolCallChannels> {
 public:
  // A new queue for the pair; none while the pair is registered already (the registration that
  // exists stays).
  std::optional<ToolCallChannelGuard> register_channel(std::string_view session_id,
                                                       std::string_view tool_call_request_id);
  // Removes the pair's registration; its sending end is dropped.
  void unregister_channel(std::string_view session_id, std::string_view tool_call_request_id);
  // A further sending end of the pair's queue, or none when the pair is not registered.
  std::optional<ToolCallSender> sender_for(std::string_view session_id, std::string_view tool_call_request_id) const;
  bool is_registered(std::string_view session_id, std::string_view tool_call_request_id) const;

 private:
  friend class ToolCallChannelGuard;
  // Removes the pair only while it still holds the queue of the guard that goes away.
  void unregister_queue(const std::string& session_id, const std::string& tool_call_request_id,
                        const ToolCallQueue* queue);

  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, ToolCallSender, std::less<>> senders_;
};

// Owns the receiving end of one registered tool-call queue. Dropping it closes the receiving end
// (later sends fail with "stream closed") and removes the registration, so the pair can be
// registered again.
class ToolCallChannelGuard {
 public:
  ToolCallChannelGuard(ToolCallChannelGuard&& other) noexcept = default;
  ToolCallChannelGuard& operator=(ToolCallChannelGuard&& other) noexcept;
  ToolCallChannelGuard(const ToolCallChannelGuard&) = delete;
  ToolCallChannelGuard& operator=(const ToolCallChannelGuard&) = delete;
  ~ToolCallChannelGuard();

  const std::string& session_id() const { return session_id_; }
  const std::string& tool_call_request_id() const { return tool_call_request_id_; }

  // The oldest unread message without waiting, or none.
  std::optional<zelvo_provider_types::Message> try_next();
  // Waits for the next message; none once the queue is empty and every sending end is gone.
  // Abandoning the wait is allowed (race it against the call's result).
  boost::asio::awaitable<std::optional<zelvo_provider_types::Message>> next();

 private:
  friend class ToolCallChannels;
  ToolCallChannelGuard(std::shared_ptr<ToolCallQueue> queue, std::string session_id, std::string tool_call_request_id,
                       std::shared_ptr<ToolCallChannels> channels);
  void release();

  std::shared_ptr<ToolCallQueue> queue_;
  std::string session_id_;
  std::string tool_call_request_id_;
  std::shared_ptr<ToolCallChannels> channels_;
};

}  // namespace zelvo::agents
