/*
 * Converts parsed YAML into a JSON tree in which the offset of each value is a number into labels_
 * instead of a text position. A label records the value's parent, its key or position there and
 * its tags, and is made before the children are converted so that they can name it as their
 * parent. path_of climbs these parents from the number in an error to build the path. Labels are
 * added but not removed, so a number keeps its meaning as long as the tree object lives.
 */
#include "zelvo/recipe/recipe_yaml.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zelvo::recipe {

using zelvo_common::JsonMember;
using zelvo_common::JsonNode;
using zelvo_common::ReadError;
using zelvo_common::ReadResult;
using zelvo_common::YamlEntry;
using zelvo_common::YamlNode;

namespace {

// Sequences and maps are named here; a scalar is described through its JSON form, with "value" as
// the fallback when that conversion fails.
std::string describe_key(const YamlNode& key) {
  if (key.is_sequence()) return "sequence";
  if (key.is_mapping()) return "map";
  auto node = zelvo_common::yaml_to_json_node(key);
  return node ? zelvo_common::describe_unexpected(*node) : std::string("value");
}

}  // namespace

std::string ValuePath::to_string() const {
  if (segments.empty()) return ".";
  std::string out;
  for (const auto& segment : segments) {
    if (const auto* key = std::get_if<std::string>(&segment)) {
      // The dot goes only between a key and something before it, so a path that begins with
      // position 2 reads `[2].type`.
      if (!out.empty()) out += '.';
      out += *key;
    } else {
      out += fmt::format("[{}]", std::get<std::size_t>(segment));
    }
  }
  return out;
}

std::uint32_t RecipeYamlTree::label(std::uint32_t parent, ValuePath::Segment segment, bool key, bool tagged) {
  // The number is the index plus one, because 0 stands for no parent: the third label is
  // labels_[2] and gets number 3. Growing the vector can move the labels, so no pointer or
  // reference to one may be kept across this call.
  labels_.push_back(Label{parent, std::move(segment), key, tagged, tagged});
  return static_cast<std::uint32_t>(labels_.size());
}

const RecipeYamlTree::Label* RecipeYamlTree::find(std::uint32_t offset) const {
  if (offset == 0 || offset > labels_.size()) return nullptr;
  return &labels_[offset - 1];
}

ReadResult<JsonNode> RecipeYamlTree::convert(const YamlNode& value, YamlRole role) {
  // The root's segment is a filler: path_of stops at the label whose parent is 0 without using it.
  return convert(value, 0, std::size_t{0}, 0, role);
}

ReadResult<JsonMember> RecipeYamlTree::convert_entry(const YamlEntry& entry, std::uint32_t mapping, std::size_t depth,
                                                     bool record, YamlRole role) {
  const YamlNode& key = entry.key.untagged();
  const bool in_extension = role == YamlRole::ExtensionEntry || role == YamlRole::ExtensionValue;
  // The value of the recipe's "extensions" is the list of extension entries.
  YamlRole member_role = in_extension ? YamlRole::ExtensionValue : YamlRole::Plain;
  // Only convert_entries passes `record` as true, so an `extensions` key in a nested mapping gets
  // no special role.
  if (record && key.is_string() && key.as_string() == "extensions") member_role = YamlRole::ExtensionList;
  if (!key.is_string()) {
    if (in_extension) return convert_non_text_key(entry, key, mapping, depth, member_role);
    // A record's keys name its fields; other mappings are maps from text.
    return std::unexpected(ReadError{
        fmt::format("invalid type: {}, expected {}", describe_key(key), record ? "field identifier" : "a string key"),
        mapping});
  }
  // Key and value get separate labels under the same mapping: an error at the key's number is
  // reported at the mapping, one at the value's number at the key's path.
  const std::uint32_t key_id = label(mapping, key.as_string(), true, false);
  ZELVO_TRY(auto value, convert(entry.value, mapping, key.as_string(), depth, member_role));
  return JsonMember{key.as_string(), key_id, value};
}

// A key of an extension entry that is not text: kept under the empty name, and told apart from a
// text key by its label. An unsigned integer (a non-negative one) is a field position.
ReadResult<JsonMember> RecipeYamlTree::convert_non_text_key(const YamlEntry& entry, const YamlNode& key,
                                                            std::uint32_t mapping, std::size_t depth,
                                                            YamlRole value_role) {
  config::NonTextKey non_text{.index = std::nullopt, .found = describe_key(key)};
  std::string segment = non_text.found;
  if (auto node = zelvo_common::yaml_to_json_node(key)) {
    const JsonNode& k = *node;
    // A non-negative integer may be held as signed or unsigned; key 3 gives index 3 either way,
    // while -1 gets no index.
    if (k.kind() == JsonNode::Kind::UInt) non_text.index = k.as_uint();
    if (k.kind() == JsonNode::Kind::Int && k.as_int() >= 0) non_text.index = static_cast<std::uint64_t>(k.as_int());
    if (auto text = zelvo_common::scalar_as_text(k)) segment = *text;
  }
  const std::uint32_t key_id = label(mapping, segment, true, false);
  labels_[key_id - 1].non_text = std::move(non_text);
  ZELVO_TRY(auto value, convert(entry.value, mapping, std::move(segment), depth, value_role));
  return JsonMember{std::string_view(), key_id, value};
}

std::optional<config::NonTextKey> RecipeYamlTree::non_text_key(const JsonMember& member) const {
  const Label* l = find(member.key_end);
  // A text key yields nothing as well, which tells an empty text key from a non-text key kept
  // under the empty name.
  if (l == nullptr || !l->key) return std::nullopt;
  return l->non_text;
}

ReadResult<JsonNode> RecipeYamlTree::convert(const YamlNode& value, std::uint32_t parent, ValuePath::Segment segment,
                                             std::size_t depth, YamlRole role) {
  // Checked before the value has a label, so the error goes to the parent. The root has depth 0; a
  // value at kMaxJsonDepth still passes and one a level deeper fails, scalars included.
  if (depth > zelvo_common::kMaxJsonDepth) return std::unexpected(ReadError{"recursion limit exceeded", parent});
  const std::uint32_t id = label(parent, std::move(segment), false, value.is_tagged());
  // Needs a finished child, whose offset is already its label number. Each level hands the mark to
  // the one above, so it reaches the root.
  auto child = [&](const JsonNode& node) {
    if (labels_[node.end_offset() - 1].holds_tag) labels_[id - 1].holds_tag = true;
  };
  const YamlNode& v = value.untagged();
  JsonNode out;
  switch (v.kind()) {
    case YamlNode::Kind::Sequence: {
      // Roles go down one step at a time: items of the extension list are entries, and whatever
      // lies inside an entry is an extension value, also when the entry is itself a list.
      YamlRole item_role = YamlRole::Plain;
      if (role == YamlRole::ExtensionList) item_role = YamlRole::ExtensionEntry;
      if (role == YamlRole::ExtensionEntry || role == YamlRole::ExtensionValue) item_role = YamlRole::ExtensionValue;
      std::vector<JsonNode> items;
      items.reserve(v.as_sequence().size());
      for (std::size_t i = 0; i < v.as_sequence().size(); ++i) {
        ZELVO_TRY(auto item, convert(v.as_sequence()[i], id, i, depth + 1, item_role));
        child(item);
        items.push_back(item);
      }
      out = arena_.array(items);
      break;
    }
    case YamlNode::Kind::Mapping: {
      std::vector<JsonMember> members;
      members.reserve(v.as_mapping().size());
      for (const auto& entry : v.as_mapping()) {
        ZELVO_TRY(auto member, convert_entry(entry, id, depth + 1, false, role));
        child(member.value);
        members.push_back(member);
      }
      out = arena_.object(members);
      break;
    }
    default: {
      ZELVO_TRY(out, zelvo_common::yaml_to_json_node(v, arena_));
      break;
    }
  }
  // From here on the offset is the label number, which `child`, tagged, holds_tag and path_of rely
  // on.
  out.set_end_offset(id);
  return out;
}

JsonNode RecipeYamlTree::convert_entries(const YamlNode& mapping, std::optional<ReadError>& stopped) {
  stopped.reset();
  const std::uint32_t id = label(0, std::size_t{0}, false, mapping.is_tagged());
  std::vector<JsonMember> members;
  for (const auto& entry : mapping.untagged().as_mapping()) {
    auto member = convert_entry(entry, id, 1, true, YamlRole::Plain);
    if (!member) {
      // The labels made for the failed entry stay, so the number in `stopped` can still be turned
      // into a path.
      stopped = std::move(member.error());
      break;
    }
    if (labels_[member->value.end_offset() - 1].holds_tag) labels_[id - 1].holds_tag = true;
    members.push_back(*member);
  }
  JsonNode out = arena_.object(members);
  out.set_end_offset(id);
  return out;
}

// For `{a: [x, y]}` the labels are root 1, key a 2, list 3, x 4 and y 5. From 5 the climb collects
// position 1, then "a", and stops at the root; reversed, that is `a[1]`. Number 2 is a key, so it
// moves to the mapping first and gives the root.
ValuePath RecipeYamlTree::path_of(std::uint32_t offset) const {
  ValuePath path;
  const Label* l = find(offset);
  if (l != nullptr && l->key) l = find(l->parent);
  while (l != nullptr && l->parent != 0) {
    path.segments.push_back(l->segment);
    l = find(l->parent);
  }
  std::ranges::reverse(path.segments);
  return path;
}

PathReadError RecipeYamlTree::with_path(ReadError error) const {
  // The number has meaning only in the tree that gave it out, so the error must come from a value
  // converted by this object.
  return PathReadError{std::move(error.message), path_of(error.offset)};
}

bool RecipeYamlTree::tagged(const JsonNode& node) const {
  const Label* l = find(node.end_offset());
  return l != nullptr && l->tagged;
}

// A list with one tagged item is not itself tagged but holds a tag; the item is both. A tag on a
// mapping key counts for neither.
bool RecipeYamlTree::holds_tag(const JsonNode& node) const {
  const Label* l = find(node.end_offset());
  return l != nullptr && l->holds_tag;
}

}  // namespace zelvo::recipe
