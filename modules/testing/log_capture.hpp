#pragma once

// Collects what a logger logs while it lives, one "level message" line each; for a log target
// of the program, pass `*zelvo_common::log_target("zelvo::...")`.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace zelvo_testing {

class LogCapture {
 public:
  explicit LogCapture(spdlog::logger& logger, spdlog::level::level_enum level = spdlog::level::info)
      : logger_(logger), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l %v");
    previous_level_ = logger.level();
    logger.set_level(level);
    logger.sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& logger = logger_;
    auto& sinks = logger.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger.set_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    for (auto& l : lines) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return lines;
  }
  // Lines at one level ("warning", "info", "debug").
  std::vector<std::string> at(std::string_view level) const {
    std::vector<std::string> out;
    std::string prefix = std::string(level) + " ";
    for (auto& l : lines()) {
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }

 private:
  spdlog::logger& logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace zelvo_testing
