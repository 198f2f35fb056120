/*
 * Turns a YAML tree into text for a log field by calling itself for list items, mapping keys and
 * values, and tagged values. Strings go through the quoting helper, while the remaining scalars
 * are left to the YAML writer. A mapping of a to the list 1, 2 comes out as {"a": [1, 2]}.
 */
#include "zelvo/config/section_log.hpp"

#include "zelvo-common/text.hpp"
#include "zelvo-common/yaml_writer.hpp"

namespace zelvo::config::detail {

using zelvo_common::YamlNode;

std::string debug_form(const YamlNode& value) {
  switch (value.kind()) {
    case YamlNode::Kind::Sequence: {
      std::string out = "[";
      for (const auto& item : value.as_sequence()) {
        // A size above 1 means that something already follows the opening bracket, so a separator
        // is due.
        if (out.size() > 1) out += ", ";
        out += debug_form(item);
      }
      return out + "]";
    }
    case YamlNode::Kind::Mapping: {
      std::string out = "{";
      for (const auto& e : value.as_mapping()) {
        if (out.size() > 1) out += ", ";
        out += debug_form(e.key) + ": " + debug_form(e.value);
      }
      return out + "}";
    }
    case YamlNode::Kind::String:
      return zelvo_common::debug_quoted(value.as_string());
    case YamlNode::Kind::Tagged:
      return value.tag() + " " + debug_form(value.tagged_value());
    default: {
      auto text = zelvo_common::write_yaml(value);
      // A log line must not fail because of its value, so a fixed text stands in.
      if (!text) return "<unprintable>";
      while (!text->empty() && text->back() == '\n') text->pop_back();
      return *text;
    }
  }
}

}  // namespace zelvo::config::detail
