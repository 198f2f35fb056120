#pragma once

// YAML output. `YamlValueWriter` is the YAML form of the record writers: a `JsonWriter` that
// builds a `YamlNode`, so a record written into a YAML file (config.yaml, recipes) has the same
// members, values and order as its JSON text. `write_yaml` turns a `YamlNode` into text for the
// files the agent writes back (configuration, secrets, permissions); what it writes reads back
// through `parse_yaml` as the same value.

#include <expected>
#include <string>
#include <vector>

#include "zelvo-common/json_writer.hpp"
#include "zelvo-common/yaml_tree.hpp"

namespace zelvo_common {

class YamlValueWriter final : public JsonWriter {
 public:
  void begin_object() override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void key(std::string_view name) override;
  void null() override;
  void boolean(bool b) override;
  void integer(std::int64_t i) override;
  void unsigned_integer(std::uint64_t u) override;
  void floating(double d) override;
  void string(std::string_view s) override;
  void value(const nlohmann::ordered_json& v) override;

  YamlNode take() { return std::move(root_); }

 private:
  void put(YamlNode v);
  // The node that the last put() placed.
  YamlNode* last_put();
  YamlNode root_;
  std::vector<YamlNode*> stack_;
  std::string pending_key_;
};

// A generic JSON value as YAML; object members keep their order.
YamlNode json_to_yaml(const nlohmann::ordered_json& value);

// The YAML value of anything that has a `write_json(JsonWriter&, const T&)`.
template <class T>
YamlNode to_yaml_value(const T& v) {
  YamlValueWriter w;
  write_json(w, v);
  return w.take();
}

// Block style: one entry per line, nested collections indented. Empty sequences and mappings are
// written in flow form ("[]", "{}"); text that would read back as anything else (a number, a
// boolean, null, a document marker, text without its CR) is double-quoted, and a key that is a
// collection or too long for an implicit key is written as "? key". Fails when text is not valid
// UTF-8 ("text is not valid UTF-8"), or with the emitter's message when it refuses a value.
std::expected<std::string, std::string> write_yaml(const YamlNode& value);

// write_yaml for a file that replaces the one a reader loads: the text is read back through
// parse_yaml first, and a value that does not come back the same (nested too deep, too many
// values for the reader) fails with "the written text does not read back: ..." instead of
// giving a file that would not load. A NaN reads back as a NaN.
std::expected<std::string, std::string> write_yaml_read_back(const YamlNode& value);

}  // namespace zelvo_common
