#include "zelvo-common/record_table.hpp"

#include <charconv>
#include <cmath>

namespace zelvo_common {

ReadResult<std::string> read_text_field(const JsonNode& node, Source source) {
  return source == Source::YamlText ? read_scalar_text(node) : read_string(node);
}

ReadResult<std::size_t> read_name_field(const JsonNode& node, std::span<const std::string_view> names,
                                        Source source) {
  if (source == Source::YamlText && !node.is_string() && !node.is_null()) {
    // A plain number or boolean in YAML text is taken as its name, and so refused as unknown.
    if (auto text = scalar_as_text(node)) {
      JsonNode as_text = JsonNode::string(*text);
      as_text.set_end_offset(node.end_offset());
      return read_unit_variant(as_text, names);
    }
  }
  return read_unit_variant(node, names);
}

double float_for_writing(float f) {
  if (!std::isfinite(f)) return f;
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, f).ptr;
  double d = f;
  std::from_chars(text, end, d);
  return d;
}

}  // namespace zelvo_common
