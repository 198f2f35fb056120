#include "zelvo-common/yaml_writer.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo_common {
namespace {

// Booleans of YAML 1.1, which other readers of the file (editors, older tools) still apply.
constexpr std::array<std::string_view, 12> kOldBooleans = {"yes", "Yes", "YES", "no",  "No",  "NO",
                                                          "on",  "On",  "ON",  "off", "Off", "OFF"};

bool needs_quotes(const std::string& text) {
  if (!resolve_plain_scalar(text).is_string()) return true;
  for (auto word : kOldBooleans) {
    if (text == word) return true;
  }
  return false;
}

std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  return format_json_double(d);
}

class Writer {
 public:
  Writer() {
    out_.SetIndent(2);
    out_.SetMapFormat(YAML::Block);
    out_.SetSeqFormat(YAML::Block);
  }

  bool write(const YamlNode& v) {
    switch (v.kind()) {
      case YamlNode::Kind::Null:
        out_ << YAML::Null;
        break;
      case YamlNode::Kind::Bool:
        out_ << v.as_bool();
        break;
      case YamlNode::Kind::Int:
        out_ << v.as_int();
        break;
      case YamlNode::Kind::UInt:
        out_ << v.as_uint();
        break;
      case YamlNode::Kind::Float:
        // Written as its text: the emitter's own precision would print 0.1 as 0.10000000000000001.
        out_ << float_text(v.as_float());
        break;
      case YamlNode::Kind::String:
        if (!is_valid_utf8(v.as_string())) return fail("text is not valid UTF-8");
        if (needs_quotes(v.as_string())) out_ << YAML::DoubleQuoted;
        out_ << v.as_string();
        break;
      case YamlNode::Kind::Sequence:
        // Empty collections stay on their key's line ("key: []") rather than below it.
        if (v.as_sequence().empty()) out_ << YAML::Flow;
        out_ << YAML::BeginSeq;
        for (const auto& item : v.as_sequence()) {
          if (!write(item)) return false;
        }
        out_ << YAML::EndSeq;
        break;
      case YamlNode::Kind::Mapping:
        if (v.as_mapping().empty()) out_ << YAML::Flow;
        out_ << YAML::BeginMap;
        for (const auto& e : v.as_mapping()) {
          out_ << YAML::Key;
          if (!write(e.key)) return false;
          out_ << YAML::Value;
          if (!write(e.value)) return false;
        }
        out_ << YAML::EndMap;
        break;
      case YamlNode::Kind::Tagged: {
        const std::string& tag = v.tag();
        if (tag.size() > 1 && tag[0] == '!' && tag[1] != '!') {
          out_ << YAML::LocalTag(tag.substr(1));
        } else {
          out_ << YAML::VerbatimTag(tag);
        }
        if (!write(v.tagged_value())) return false;
        break;
      }
    }
    if (!out_.good()) return fail(out_.GetLastError());
    return true;
  }

  std::string text() const { return std::string(out_.c_str()) + "\n"; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  YAML::Emitter out_;
  std::string error_;
};

}  // namespace

std::expected<std::string, std::string> to_yaml_text(const YamlNode& value) {
  try {
    Writer w;
    if (!w.write(value)) return std::unexpected(w.error());
    return w.text();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> write_yaml(const YamlNode& value) { return to_yaml_text(value); }

std::expected<YamlNode, std::string> yaml_from_json(const nlohmann::ordered_json& value) {
  using V = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case V::null:
    case V::discarded:
      return YamlNode::null();
    case V::boolean:
      return YamlNode::boolean(value.get<bool>());
    case V::number_integer:
      return YamlNode::integer(value.get<std::int64_t>());
    case V::number_unsigned:
      return YamlNode::unsigned_integer(value.get<std::uint64_t>());
    case V::number_float:
      return YamlNode::floating(value.get<double>());
    case V::string:
      return YamlNode::string(value.get<std::string>());
    case V::array: {
      YamlNode::Sequence items;
      items.reserve(value.size());
      for (const auto& item : value) {
        auto v = yaml_from_json(item);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return YamlNode::sequence(std::move(items));
    }
    case V::object: {
      YamlNode::Mapping entries;
      entries.reserve(value.size());
      for (const auto& [key, member] : value.items()) {
        auto v = yaml_from_json(member);
        if (!v) return v;
        entries.push_back(YamlEntry{YamlNode::string(key), std::move(*v)});
      }
      return YamlNode::mapping(std::move(entries));
    }
    case V::binary:
      return std::unexpected(std::string("binary values have no YAML form"));
  }
  return YamlNode::null();
}

}  // namespace zelvo_common
