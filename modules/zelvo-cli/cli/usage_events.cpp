/*
 * Formats usage events as single lines of text and writes them to the log. The report at the end
 * of a session takes the elapsed time, loads the session's stored record and then sends two or
 * three events through the same log_usage_event that other commands use.
 */
#include "zelvo-cli/cli/usage_events.hpp"

#include "zelvo-cli/session/cli_session.hpp"
#include "zelvo-common/log.hpp"

namespace zelvo_cli {

std::string usage_event_text(std::string_view message, const EventFields& fields) {
  std::string text(message);
  // Fields keep their order and their values go in as they are. The message "Done" with the fields
  // a=1 and b=2 gives "Done a=1 b=2".
  for (const auto& [name, value] : fields) text.append(" ").append(name).append("=").append(value);
  return text;
}

void log_usage_event(std::string_view target, std::string_view message, const EventFields& fields) {
  zelvo_common::log_target(target)->info(usage_event_text(message, fields));
}

std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed) {
  // 1999 microseconds give 1. The duration must not be negative, since the count is converted to
  // an unsigned number.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

boost::asio::awaitable<void> record_session_end_metrics(std::chrono::steady_clock::time_point start,
                                                        const CliSession& session, std::string session_type,
                                                        bool normal_end) {
  // Measured before the record is loaded, so the wait for the store doesn't count as session time.
  const auto duration_ms = whole_milliseconds(std::chrono::steady_clock::now() - start);
  const std::string exit_type = normal_end ? "normal" : "error";
  std::int32_t total_tokens = 0;
  std::uint64_t message_count = 0;
  auto record = co_await load_session_record(session);
  if (record) {
    // A record that was loaded but has no token total also counts as 0.
    total_tokens = record->usage.total_tokens.value_or(0);
    message_count = record->message_count;
  }
  constexpr std::string_view target = "zelvo_cli::cli";
  log_usage_event(target, "Session completed",
                  {{"monotonic_counter.zelvo.session_completions", "1"},
                   {"session_type", session_type},
                   {"exit_type", exit_type},
                   {"duration_ms", std::to_string(duration_ms)},
                   {"total_tokens", std::to_string(total_tokens)},
                   {"message_count", std::to_string(message_count)}});
  log_usage_event(target, "Session duration",
                  {{"monotonic_counter.zelvo.session_duration_ms", std::to_string(duration_ms)},
                   {"session_type", session_type}});
  // A session without tokens adds no token event, though its "Session completed" line still shows
  // total_tokens=0.
  if (total_tokens > 0) {
    log_usage_event(target, "Session tokens",
                    {{"monotonic_counter.zelvo.session_tokens", std::to_string(total_tokens)},
                     {"session_type", session_type}});
  }
}

}  // namespace zelvo_cli
