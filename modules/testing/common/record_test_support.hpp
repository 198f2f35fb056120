#pragma once

// Helpers shared by the tests of records that are read from JSON and YAML.

#include <gtest/gtest.h>

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelvo-common/yaml_writer.hpp"

namespace zelvo_testing {

// What a read gave: the record shown as text (usually its compact JSON), or the error.
struct Outcome {
  std::expected<std::string, std::string> v;
  Outcome(const char* shown) : v(shown) {}
  Outcome(std::string shown) : v(std::move(shown)) {}
  Outcome(std::unexpected<std::string> e) : v(std::move(e)) {}
  Outcome(std::unexpected<const char*> e) : v(std::unexpected(std::string(e.error()))) {}
  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& o, std::ostream* os) { *os << (o.v ? "read " + *o.v : "error " + o.v.error()); }
};

inline Outcome error(std::string message) { return std::unexpected(std::move(message)); }

// The message without the " at line L column C" that only errors from JSON text carry.
inline std::string without_position(std::string message) {
  if (auto at = message.find(" at line "); at != std::string::npos) message.erase(at);
  return message;
}

// The same document as YAML text, members in the same order.
inline std::string as_yaml(std::string_view json) {
  auto text = zelvo_common::write_yaml(zelvo_common::json_to_yaml(nlohmann::ordered_json::parse(json)));
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

}  // namespace zelvo_testing
