#pragma once

// Usage counters of the command line: structured log events at level INFO whose fields follow
// the message as "name=value" (the counter field is "monotonic_counter.zelvo.<metric>").

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zelvo_cli {

struct CliSession;

using EventFields = std::vector<std::pair<std::string, std::string>>;

// The event's text: the message, then each field as " name=value".
std::string usage_event_text(std::string_view message, const EventFields& fields);
void log_usage_event(std::string_view target, std::string_view message, const EventFields& fields);

// Whole milliseconds of a duration, rounded down.
std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed);

// "Session completed", "Session duration" and, when the session used tokens, "Session tokens".
// An unreadable session record counts as 0 tokens and 0 messages. Never fails.
boost::asio::awaitable<void> record_session_end_metrics(std::chrono::steady_clock::time_point start,
                                                        const CliSession& session, std::string session_type,
                                                        bool normal_end);

}  // namespace zelvo_cli
