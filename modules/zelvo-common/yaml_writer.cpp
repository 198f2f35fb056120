#include "zelvo-common/yaml_writer.hpp"

#include <cmath>
#include <string_view>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "zelvo-common/unicode.hpp"

namespace zelvo_common {
namespace {

// Shortest text that reads back as the same double, and as a float rather than an integer.
std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  auto text = fmt::format("{}", d);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Text that is not UTF-8 is refused rather than written: the file would not read back.
bool all_text_valid(const YamlNode& value) {
  switch (value.kind()) {
    case YamlNode::Kind::String:
      return is_valid_utf8(value.as_string());
    case YamlNode::Kind::Sequence:
      for (const auto& item : value.as_sequence()) {
        if (!all_text_valid(item)) return false;
      }
      return true;
    case YamlNode::Kind::Mapping:
      for (const auto& e : value.as_mapping()) {
        if (!all_text_valid(e.key) || !all_text_valid(e.value)) return false;
      }
      return true;
    case YamlNode::Kind::Tagged:
      return is_valid_utf8(value.tag()) && all_text_valid(value.tagged_value());
    default:
      return true;
  }
}

void emit(YAML::Emitter& out, const YamlNode& value) {
  switch (value.kind()) {
    case YamlNode::Kind::Null:
      out << YAML::Null;
      return;
    case YamlNode::Kind::Bool:
      out << value.as_bool();
      return;
    case YamlNode::Kind::Int:
      out << static_cast<long long>(value.as_int());
      return;
    case YamlNode::Kind::UInt:
      out << static_cast<unsigned long long>(value.as_uint());
      return;
    case YamlNode::Kind::Float:
      out << float_text(value.as_float());
      return;
    case YamlNode::Kind::String: {
      const auto& s = value.as_string();
      if (!resolve_plain_scalar(s).is_string()) out << YAML::DoubleQuoted;
      out << s;
      return;
    }
    case YamlNode::Kind::Sequence: {
      const auto& items = value.as_sequence();
      if (items.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : items) emit(out, item);
      out << YAML::EndSeq;
      return;
    }
    case YamlNode::Kind::Mapping: {
      const auto& entries = value.as_mapping();
      if (entries.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& e : entries) {
        out << YAML::Key;
        emit(out, e.key);
        out << YAML::Value;
        emit(out, e.value);
      }
      out << YAML::EndMap;
      return;
    }
    case YamlNode::Kind::Tagged: {
      std::string_view tag = value.tag();
      // The reader gives local tags as "!Name" and every other tag in full.
      if (tag.starts_with('!') && tag.find('!', 1) == std::string_view::npos) {
        out << YAML::LocalTag(std::string(tag.substr(1)));
      } else {
        out << YAML::VerbatimTag(std::string(tag));
      }
      emit(out, value.tagged_value());
      return;
    }
  }
}

}  // namespace

std::expected<std::string, std::string> write_yaml(const YamlNode& value) {
  if (!all_text_valid(value)) return std::unexpected("text is not valid UTF-8");
  YAML::Emitter out;
  out.SetIndent(2);
  emit(out, value);
  if (!out.good()) return std::unexpected(out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace zelvo_common
