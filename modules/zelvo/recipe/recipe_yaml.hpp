#pragma once

// A YAML value made ready for the recipe readers. The readers work on the reading layer's JSON
// tree; this conversion keeps what they need from YAML beyond that tree:
//  - where each value stands (its path of mapping keys and list positions from the root), so that
//    a read error can say which value failed;
//  - which values carried a YAML tag of their own. Tags are looked through everywhere, but an
//    extension entry must refuse a value under a tag.
// Each converted value is numbered, and the number is stored as the value's offset: read errors
// carry the offset of the value they arose at, which leads back here to its path.
// The converted trees live in the RecipeYamlTree's arena, as long as the RecipeYamlTree.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelvo-common/json_tree.hpp"
#include "zelvo-common/record_reader.hpp"
#include "zelvo-common/yaml_tree.hpp"
#include "zelvo/config/extension_config.hpp"

namespace zelvo::recipe {

// Where a value stands: mapping keys and list positions from the root of the value read.
struct ValuePath {
  using Segment = std::variant<std::string, std::size_t>;
  std::vector<Segment> segments;

  // Keys joined by ".", positions as "[i]": "extensions[2].type"; the root alone is ".".
  std::string to_string() const;
  bool operator==(const ValuePath&) const = default;
};

// A read error and the path of the value where reading failed.
struct PathReadError {
  std::string message;
  ValuePath path;
  bool operator==(const PathReadError&) const = default;
};

// What a converted value is read as, where that changes how its keys are taken. The entries of a
// recipe's extension list are records whose keys may also be field positions (unsigned integers),
// and the extension reader judges every key inside them (a value under an unknown key is skipped
// whatever it holds); every other mapping fails at a key that is not text.
enum class YamlRole : std::uint8_t { Plain, ExtensionList, ExtensionEntry, ExtensionValue };

class RecipeYamlTree {
 public:
  // The value as a tree for the reading layer. Fails at a mapping key that is not text, except in
  // the mappings of extension entries, where such a key is kept (with the empty text as its name)
  // for the entry's reader to judge by non_text_key.
  zelvo_common::ReadResult<zelvo_common::JsonNode> convert(const zelvo_common::YamlNode& value,
                                                           YamlRole role = YamlRole::Plain);
  // A mapping's entries, in order, up to the first whose key is not text or whose value cannot be
  // converted; that entry's error is left in `stopped`. Lets a reader report what fails first in
  // document order: a bad value before the bad entry, or else the entry.
  zelvo_common::JsonNode convert_entries(const zelvo_common::YamlNode& mapping,
                                         std::optional<zelvo_common::ReadError>& stopped);

  // The path of the value (or mapping key) numbered `offset`; the root for an unknown number.
  ValuePath path_of(std::uint32_t offset) const;
  PathReadError with_path(zelvo_common::ReadError error) const;

  // The key of a member of a mapping in an extension entry, when it was not text.
  std::optional<config::NonTextKey> non_text_key(const zelvo_common::JsonMember& member) const;

  // The value itself carried a tag.
  bool tagged(const zelvo_common::JsonNode& node) const;
  // The value or any value inside it carried a tag.
  bool holds_tag(const zelvo_common::JsonNode& node) const;

 private:
  struct Label {
    std::uint32_t parent = 0;  // 0 for the root
    ValuePath::Segment segment;
    bool key = false;  // a mapping key: errors there belong to the mapping
    bool tagged = false;
    bool holds_tag = false;
    std::optional<config::NonTextKey> non_text;  // a key that was not text
  };

  std::uint32_t label(std::uint32_t parent, ValuePath::Segment segment, bool key, bool tagged);
  const Label* find(std::uint32_t offset) const;
  zelvo_common::ReadResult<zelvo_common::JsonNode> convert(const zelvo_common::YamlNode& value, std::uint32_t parent,
                                                           ValuePath::Segment segment, std::size_t depth,
                                                           YamlRole role);
  // `depth` is the value's; `record` tells a record's keys (field names) from a map's. `role` is
  // the mapping's; the value gets the role a member of it has.
  zelvo_common::ReadResult<zelvo_common::JsonMember> convert_entry(const zelvo_common::YamlEntry& entry,
                                                                   std::uint32_t mapping, std::size_t depth,
                                                                   bool record, YamlRole role);
  zelvo_common::ReadResult<zelvo_common::JsonMember> convert_non_text_key(const zelvo_common::YamlEntry& entry,
                                                                          const zelvo_common::YamlNode& key,
                                                                          std::uint32_t mapping, std::size_t depth,
                                                                          YamlRole value_role);

  std::vector<Label> labels_;  // numbered from 1
  zelvo_common::JsonArena arena_;
};

// The error's message alone, for readers whose callers take no path.
template <class T>
std::expected<T, std::string> without_path(std::expected<T, PathReadError> r) {
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

// Converts `value` and reads it with `reader(node, tree)`; an error comes with the path of the
// value it arose at.
template <class F>
auto read_yaml_tree(const zelvo_common::YamlNode& value, F&& reader, YamlRole role = YamlRole::Plain)
    -> std::expected<typename decltype(reader(std::declval<const zelvo_common::JsonNode&>(),
                                              std::declval<const RecipeYamlTree&>()))::value_type,
                     PathReadError> {
  RecipeYamlTree tree;
  auto node = tree.convert(value, role);
  if (!node) return std::unexpected(tree.with_path(std::move(node.error())));
  auto v = reader(*node, static_cast<const RecipeYamlTree&>(tree));
  if (!v) return std::unexpected(tree.with_path(std::move(v.error())));
  return std::move(*v);
}

}  // namespace zelvo::recipe
