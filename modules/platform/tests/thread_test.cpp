/*
 * Checks run_thread_and_join from the caller's side: the body records what it sees of its own
 * thread in captured locals, and the test compares them afterwards. The join inside the call is
 * what makes reading those locals free of races.
 */
#include "platform/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(NamedThread, RunsOnItsOwnThreadWithTheNameAndStackAsked) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  std::string name;
  std::size_t stack = 0;
  auto end = platform::run_thread_and_join("zelvo-cli-main", 24u << 20, [&] {
    ran_on = std::this_thread::get_id();
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    pthread_attr_t attributes;
    // A failed ASSERT here returns from the lambda only; stack then stays 0 and the size check
    // below fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  });
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->escaped);
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(name, "zelvo-cli-main");
  // 24 MiB: more than the usual default, so the size must come from the request.
  EXPECT_GE(stack, std::size_t{24} << 20);
}

TEST(NamedThread, AnEscapingExceptionIsHandedBackAndALongNameIsCut) {
  std::string name;
  auto end = platform::run_thread_and_join("a-thread-name-longer-than-fifteen", 1u << 20, [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->escaped);
  EXPECT_THROW(std::rethrow_exception(end->escaped), std::runtime_error);
  // Linux keeps 16 bytes including the terminating null, so 15 characters remain.
  EXPECT_EQ(name, "a-thread-name-l");
}

TEST(NamedThread, AStackTooSmallToStartIsReported) {
  // One byte is below the system's minimum stack size, so the request fails before a thread is
  // created.
  auto end = platform::run_thread_and_join("tiny", 1, [] {});
  ASSERT_FALSE(end);
  EXPECT_FALSE(end.error().empty());
}

}  // namespace
