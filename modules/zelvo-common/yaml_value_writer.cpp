/*
 * Builds a YamlNode tree from a sequence of writer calls, and converts a finished JSON value into
 * the same form. Each value goes through put, which places it in the innermost open container, or
 * in root_ when none is open. The begin calls also push the placed container's address onto
 * stack_, and the end calls pop it. Inside an object, key has to come before each value, because
 * put takes the member name from pending_key_.
 */
#include "zelvo-common/yaml_writer.hpp"

#include <cmath>

namespace zelvo_common {

void YamlValueWriter::put(YamlNode v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  YamlNode& top = *stack_.back();
  if (top.is_sequence()) {
    top.as_sequence().push_back(std::move(v));
  } else {
    // Members are appended as written; a writer never repeats a member name.
    top.as_mapping().push_back(YamlEntry{YamlNode::string(std::move(pending_key_)), std::move(v)});
    pending_key_.clear();
  }
}

// The addresses in stack_ point into the vectors of their parents. They stay valid because only
// the innermost open container grows; a parent can reallocate its elements only after the child's
// address has been popped.
YamlNode* YamlValueWriter::last_put() {
  if (stack_.empty()) return &root_;
  YamlNode& top = *stack_.back();
  return top.is_sequence() ? &top.as_sequence().back() : &top.as_mapping().back().value;
}

void YamlValueWriter::begin_object() {
  // A nested object uses up its own member name here, so one pending_key_ is enough for any depth.
  put(YamlNode::mapping());
  stack_.push_back(last_put());
}

void YamlValueWriter::end_object() { stack_.pop_back(); }

void YamlValueWriter::begin_array() {
  put(YamlNode::sequence());
  stack_.push_back(last_put());
}

void YamlValueWriter::end_array() { stack_.pop_back(); }

void YamlValueWriter::key(std::string_view name) { pending_key_.assign(name); }
void YamlValueWriter::null() { put(YamlNode::null()); }
void YamlValueWriter::boolean(bool b) { put(YamlNode::boolean(b)); }
void YamlValueWriter::integer(std::int64_t i) { put(YamlNode::integer(i)); }
void YamlValueWriter::unsigned_integer(std::uint64_t u) { put(YamlNode::unsigned_integer(u)); }
// JSON has no number for NaN or infinity, so both become null, as in json_to_yaml.
void YamlValueWriter::floating(double d) { put(std::isfinite(d) ? YamlNode::floating(d) : YamlNode::null()); }
void YamlValueWriter::string(std::string_view s) { put(YamlNode::string(std::string(s))); }
void YamlValueWriter::value(const nlohmann::ordered_json& v) { put(json_to_yaml(v)); }

YamlNode json_to_yaml(const nlohmann::ordered_json& value) {
  using nlohmann::ordered_json;
  switch (value.type()) {
    case ordered_json::value_t::boolean:
      return YamlNode::boolean(value.get<bool>());
    case ordered_json::value_t::number_integer:
      return YamlNode::integer(value.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned:
      // Kept apart from the signed case: 18446744073709551615, for example, does not fit in an
      // int64.
      return YamlNode::unsigned_integer(value.get<std::uint64_t>());
    case ordered_json::value_t::number_float: {
      double d = value.get<double>();
      return std::isfinite(d) ? YamlNode::floating(d) : YamlNode::null();
    }
    case ordered_json::value_t::string:
      return YamlNode::string(value.get<std::string>());
    case ordered_json::value_t::array: {
      YamlNode::Sequence items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(json_to_yaml(item));
      return YamlNode::sequence(std::move(items));
    }
    case ordered_json::value_t::object: {
      YamlNode::Mapping entries;
      entries.reserve(value.size());
      for (const auto& [k, v] : value.items()) entries.push_back(YamlEntry{YamlNode::string(k), json_to_yaml(v)});
      return YamlNode::mapping(std::move(entries));
    }
    default:
      // Takes null itself and the kinds without a case above, such as binary.
      return YamlNode::null();
  }
}

}  // namespace zelvo_common
