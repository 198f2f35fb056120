/*
 * Hooks an in-memory sink into the configuration logger for as long as the object lives.
 */
#pragma once

// Collects what the configuration store logs while it lives, as "<level> <message>" lines.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "zelvo/config/log.hpp"

namespace zelvo::config::test_support {

class LogCapture {
 public:
  // The buffer holds the latest 64 messages; older ones are overwritten.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_pattern("%l %v");
    detail::config_logger().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = detail::config_logger().sinks();
    // Matches by pointer, so other sinks, including another capture's, stay attached.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // A copy would share the sink, and the first destructor would detach it for both.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    for (auto& l : lines) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace zelvo::config::test_support
