/*
 * Passes a heap-held record to a new pthread, which names itself, runs the body and stores an
 * escaping exception in that record; the caller joins and moves the outcome out.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <utility>

namespace platform {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
  ThreadEnd end;
};

void* thread_main(void* raw) {
  auto* start = static_cast<ThreadStart*>(raw);
  set_current_thread_name(start->name);
  // An exception leaving a thread's start function would end the whole process.
  try {
    start->body();
  } catch (...) {
    start->end.escaped = std::current_exception();
  }
  return nullptr;
}

}  // namespace

void set_current_thread_name(const std::string& name) {
  // Linux refuses a name over 15 bytes instead of cutting it, so the cut is made here.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::expected<ThreadEnd, std::string> run_thread_and_join(const std::string& name, std::size_t stack_size,
                                                           std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body), {}});
  pthread_attr_t attributes;
  if (int failed = pthread_attr_init(&attributes); failed != 0) return std::unexpected(std::string(std::strerror(failed)));
  int failed = pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread{};
  // The thread only borrows the record, which stays valid because this function joins before start
  // is destroyed.
  if (failed == 0) failed = pthread_create(&thread, &attributes, thread_main, start.get());
  pthread_attr_destroy(&attributes);
  if (failed != 0) return std::unexpected(std::string(std::strerror(failed)));
  pthread_join(thread, nullptr);
  return std::move(start->end);
}

}  // namespace platform
