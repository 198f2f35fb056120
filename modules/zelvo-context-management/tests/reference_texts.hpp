#pragma once

// The reference texts with their o200k_base token ids, as the reference implementation encodes
// them (tests/data/o200k_reference.json, made by scripts/tokenizer/o200k_reference.mjs).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
extern const char zelvo_o200k_reference_begin[];
extern const char zelvo_o200k_reference_end[];
}

namespace zelvo_test {

struct ReferenceText {
  std::string text;
  std::size_t count = 0;
  std::vector<std::uint32_t> tokens;
};

inline const std::vector<ReferenceText>& reference_texts() {
  static const std::vector<ReferenceText> texts = [] {
    auto doc = nlohmann::json::parse(std::string_view(
        zelvo_o200k_reference_begin, static_cast<std::size_t>(zelvo_o200k_reference_end - zelvo_o200k_reference_begin)));
    std::vector<ReferenceText> out;
    for (const auto& c : doc.at("cases")) {
      out.push_back({c.at("text").get<std::string>(), c.at("count").get<std::size_t>(),
                     c.at("tokens").get<std::vector<std::uint32_t>>()});
    }
    return out;
  }();
  return texts;
}

// The reference count of `text`, which must be one of the reference texts.
inline std::size_t reference_count(std::string_view text) {
  for (const auto& r : reference_texts()) {
    if (r.text == text) return r.count;
  }
  throw std::logic_error("not a reference text: " + std::string(text));
}

}  // namespace zelvo_test
