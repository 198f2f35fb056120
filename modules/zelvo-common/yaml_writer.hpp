#pragma once

// YAML output. `YamlValueWriter` is the YAML form of the record writers: a `JsonWriter` that
// builds a `YamlNode`, so a record written into a YAML file (config.yaml, recipes) has the same
// members, values and order as its JSON text. `to_yaml_text` (also `write_yaml`) turns a
// `YamlNode` into text for the files the agent writes back (configuration, secrets,
// permissions); what it writes reads back through `parse_yaml` as the same value.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// The value as a YAML document in block form: one mapping entry or sequence item per line, nested
// values indented two spaces below their key, entries in mapping order, tags kept. Empty
// sequences and mappings are written in flow form ("[]", "{}"). Text that would read back as
// another kind of value ("true", "12", "null", "") is quoted, so that parse_yaml gives the same
// value back. Fails for text that is not valid UTF-8 ("text is not valid UTF-8"), which no reader
// of the file would accept, or with the emitter's message when it refuses a value.
std::expected<std::string, std::string> to_yaml_text(const YamlNode& value);
std::expected<std::string, std::string> write_yaml(const YamlNode& value);

// A JSON value as a YAML value; objects keep their member order. Fails only for binary values.
std::expected<YamlNode, std::string> yaml_from_json(const nlohmann::ordered_json& value);

}  // namespace zelvo_common
