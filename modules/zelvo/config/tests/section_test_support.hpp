#pragma once

// Helpers of the configuration tests: what the store logs, and files read back as YAML.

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

#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo/config/log.hpp"

namespace zelvo::config::test_support {

// What the configuration store logs while it lives.
class ConfigLog : public zelvo_testing::LogCapture {
 public:
  explicit ConfigLog(spdlog::level::level_enum level = spdlog::level::info)
      : LogCapture(detail::config_logger(), level) {}
};

using zelvo_testing::read_file;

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
