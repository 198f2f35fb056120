#pragma once

// A thread with a name and a stack size of the caller's choosing (the standard thread offers
// neither), joined before the call returns.

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <string>

namespace platform {

// How a joined thread ended: normally, or by an exception that escaped its body.
struct ThreadEnd {
  std::exception_ptr escaped;  // null when the body returned
};

// Runs `body` on a new thread named `name` (cut to what the system keeps, 15 bytes here) with a
// stack of `stack_size` bytes, and waits for it. Fails with the system's text when the thread
// cannot be started.
std::expected<ThreadEnd, std::string> run_thread_and_join(const std::string& name, std::size_t stack_size,
                                                           std::function<void()> body);

// Names the calling thread (cut as above). Threads inherit their creator's name otherwise.
void set_current_thread_name(const std::string& name);

}  // namespace platform
