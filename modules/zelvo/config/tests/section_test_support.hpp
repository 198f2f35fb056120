#pragma once

// Helpers of the section tests: what a named logger logs, and files read back as YAML.

#include <algorithm>
#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "zelvo-common/log.hpp"
#include "zelvo-common/yaml_tree.hpp"

namespace zelvo::config::test_support {

// Collects "level message" lines of one log target while it lives.
class TargetLogCapture {
 public:
  explicit TargetLogCapture(std::string_view target)
      : logger_(zelvo_common::log_target(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_pattern("%l %v");
    previous_level_ = logger_->level();
    logger_->set_level(spdlog::level::info);
    logger_->sinks().push_back(sink_);
  }
  ~TargetLogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(previous_level_);
  }
  TargetLogCapture(const TargetLogCapture&) = delete;
  TargetLogCapture& operator=(const TargetLogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& l : sink_->last_formatted()) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      out.push_back(std::move(l));
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_level_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline zelvo_common::YamlNode parse_file(const std::filesystem::path& p) {
  auto parsed = zelvo_common::parse_yaml_mapping(read_file(p));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  return parsed ? *parsed : zelvo_common::YamlNode::mapping();
}

inline zelvo_common::YamlNode parse_text(std::string_view text) {
  auto parsed = zelvo_common::parse_yaml_mapping(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  return parsed ? *parsed : zelvo_common::YamlNode::mapping();
}

// Any document, its top level as it stands (a sequence, a scalar, null).
inline zelvo_common::YamlNode parse_document(std::string_view text) {
  auto parsed = zelvo_common::parse_yaml(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : zelvo_common::YamlNode();
}

// The text keys of a mapping, in order.
inline std::vector<std::string> keys_of(const zelvo_common::YamlNode* mapping) {
  std::vector<std::string> out;
  if (mapping == nullptr || !mapping->is_mapping()) return out;
  for (const auto& e : mapping->as_mapping()) out.push_back(e.key.is_string() ? e.key.as_string() : "<non-text>");
  return out;
}

// One row of a reading table: the read gives `expected` when it holds a record, else fails with
// exactly `error`.
template <class T>
void expect_read(const std::expected<T, std::string>& read, const std::optional<T>& expected, const char* error) {
  if (expected) {
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *expected);
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), error);
  }
}

}  // namespace zelvo::config::test_support
