#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace zelvo_testing {

enum class LeftRunning { Refused, Allowed };

// Runs `body` on a fresh io_context for at most 20 seconds, and fails the test when it did not
// finish, or (unless allowed) when tasks it started were still running.
inline void run_io(std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)> body,
                   LeftRunning left = LeftRunning::Refused) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done) << "the test did not finish";
  if (left == LeftRunning::Refused) {
    ASSERT_TRUE(io.stopped()) << "tasks were left running";
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zelvo_testing
