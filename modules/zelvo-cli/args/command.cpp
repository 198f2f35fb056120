/*
 * Builds the declarative tree of commands, arguments and groups, and answers lookups on it. Each
 * builder step changes the object it is called on and returns it moved into a new value, so a
 * definition grows along one chain and a named object has to pass through std::move first. Steps
 * record what they are given: ids in conflicts, requirements and groups are not checked against
 * the arguments. The kind setters share one field, so the last one called decides. Lookups scan in
 * order of definition and return the first match, some as pointers into the tree, which must
 * outlive them.
 */
#include "zelvo-cli/args/command.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace zelvo_cli::args {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

bool PossibleValue::matches(std::string_view word) const {
  return word == name || std::ranges::find(hidden_aliases, word) != hidden_aliases.end();
}

ValueSet ValueSet::value(std::string name, std::vector<std::string> hidden_aliases) && {
  values_.push_back(PossibleValue{std::move(name), std::move(hidden_aliases)});
  return std::move(*this);
}

std::optional<std::size_t> ValueSet::find(std::string_view word) const {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (values_[i].matches(word)) return i;
  }
  return std::nullopt;
}

std::vector<std::string> ValueSet::names() const {
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const auto& value : values_) out.push_back(value.name);
  return out;
}

// Parses by position: the word is looked up in the set and its index handed to member. With the
// values "on" and "off" in that order, "off" yields member(1), so reordering the set changes what
// a word gives.
ValueParser ValueParser::of_set(std::string type_name, ValueSet set,
                                std::function<std::any(std::size_t index)> member) {
  ValueParser parser;
  parser.type_name = std::move(type_name);
  // The lambda captures its own copy of the set, so it does not depend on the parser object
  // staying in place. The original may be moved into values only after this capture.
  parser.parse = [set, member = std::move(member)](
                     std::string_view word) -> std::expected<std::any, std::string> {
    if (auto index = set.find(word)) return member(*index);
    return std::unexpected(std::string("not one of the accepted values"));
  };
  parser.values = std::move(set);
  return parser;
}

Arg::Arg(std::string id) : id_(std::move(id)) {}

// Names are stored without dashes. The completion scripts put "--" in front themselves, so "--all"
// given here would come out as "----all".
Arg Arg::long_name(std::string name) && {
  long_ = std::move(name);
  return std::move(*this);
}
Arg Arg::short_name(char letter) && {
  short_ = letter;
  return std::move(*this);
}
Arg Arg::alias(std::string long_name) && {
  aliases_.push_back(std::move(long_name));
  return std::move(*this);
}
Arg Arg::hidden_alias(std::string long_name) && {
  hidden_aliases_.push_back(std::move(long_name));
  return std::move(*this);
}
Arg Arg::short_alias(char letter) && {
  short_aliases_.push_back(letter);
  return std::move(*this);
}
Arg Arg::hidden_short_alias(char letter) && {
  hidden_short_aliases_.push_back(letter);
  return std::move(*this);
}
Arg Arg::value_name(std::string name) && {
  value_name_ = std::move(name);
  return std::move(*this);
}
Arg Arg::flag() && {
  kind_ = ValueKind::Flag;
  return std::move(*this);
}
Arg Arg::text() && {
  kind_ = ValueKind::Text;
  return std::move(*this);
}
Arg Arg::path() && {
  kind_ = ValueKind::Path;
  return std::move(*this);
}
// The bounds are recorded only, and min is not compared with max. They stay stored when a later
// call picks another kind.
Arg Arg::integer(std::int64_t min, std::int64_t max) && {
  kind_ = ValueKind::Integer;
  min_ = min;
  max_ = max;
  return std::move(*this);
}
Arg Arg::unsigned_integer() && {
  kind_ = ValueKind::UnsignedInteger;
  return std::move(*this);
}
Arg Arg::decimal() && {
  kind_ = ValueKind::Decimal;
  return std::move(*this);
}
// The set stays stored if another kind is chosen later, which is why value_set looks at the kind
// first.
Arg Arg::one_of(ValueSet set) && {
  kind_ = ValueKind::OneOf;
  set_ = std::move(set);
  return std::move(*this);
}
Arg Arg::parser(ValueParser parser) && {
  kind_ = ValueKind::Parsed;
  parser_ = std::move(parser);
  return std::move(*this);
}
Arg Arg::repeatable(bool on) && {
  repeatable_ = on;
  return std::move(*this);
}
Arg Arg::value_delimiter(char delimiter) && {
  delimiter_ = delimiter;
  return std::move(*this);
}
Arg Arg::one_or_more(bool on) && {
  one_or_more_ = on;
  return std::move(*this);
}
Arg Arg::default_value(std::string value) && {
  default_ = std::move(value);
  return std::move(*this);
}
Arg Arg::required(bool on) && {
  required_ = on;
  return std::move(*this);
}
Arg Arg::hidden(bool on) && {
  hidden_ = on;
  return std::move(*this);
}
// Only this argument records the conflict; the list of the named one is left alone. Repeated calls
// add further ids.
Arg Arg::conflicts_with(std::string id) && {
  conflicts_.push_back(std::move(id));
  return std::move(*this);
}
Arg Arg::requires_arg(std::string id) && {
  requires_.push_back(std::move(id));
  return std::move(*this);
}
Arg Arg::help(std::string text) && {
  help_ = std::move(text);
  return std::move(*this);
}
Arg Arg::long_help(std::string text) && {
  long_help_ = std::move(text);
  return std::move(*this);
}

std::string Arg::value_name() const {
  if (value_name_) return *value_name_;
  std::string upper = id_;
  // toupper expects a value in the range of unsigned char, so the cast keeps bytes above 127 from
  // arriving as negative numbers. The id "log-level" becomes "LOG-LEVEL".
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Kind and stored set have to agree: Arg("x").one_of(set).text() still holds the set but returns
// null, as its values are free text. A named parser without a set gives null too.
const ValueSet* Arg::value_set() const {
  if (kind_ == ValueKind::OneOf && set_) return &*set_;
  if (kind_ == ValueKind::Parsed && parser_ && parser_->values) return &*parser_->values;
  return nullptr;
}

bool Arg::answers_to_long(std::string_view word) const {
  if (long_ && *long_ == word) return true;
  return std::ranges::find(aliases_, word) != aliases_.end() ||
         std::ranges::find(hidden_aliases_, word) != hidden_aliases_.end();
}

bool Arg::answers_to_short(char letter) const {
  if (short_ && *short_ == letter) return true;
  return std::ranges::find(short_aliases_, letter) != short_aliases_.end() ||
         std::ranges::find(hidden_short_aliases_, letter) != hidden_short_aliases_.end();
}

std::string Arg::type_name() const {
  switch (kind_) {
    case ValueKind::Flag: return "bool";
    case ValueKind::Text: return "text";
    case ValueKind::Path: return "path";
    case ValueKind::Integer: return "i64";
    case ValueKind::UnsignedInteger: return "u64";
    case ValueKind::Decimal: return "f64";
    // The chosen word is kept as a string, so the type is the same as for free text.
    case ValueKind::OneOf: return "text";
    case ValueKind::Parsed: return parser_ ? parser_->type_name : std::string("unknown");
  }
  return "unknown";
}

ArgGroup::ArgGroup(std::string id) : id_(std::move(id)) {}

ArgGroup ArgGroup::member(std::string id) && {
  members_.push_back(std::move(id));
  return std::move(*this);
}
ArgGroup ArgGroup::members(std::vector<std::string> ids) && {
  for (auto& id : ids) members_.push_back(std::move(id));
  return std::move(*this);
}
ArgGroup ArgGroup::multiple(bool on) && {
  multiple_ = on;
  return std::move(*this);
}
ArgGroup ArgGroup::required(bool on) && {
  required_ = on;
  return std::move(*this);
}

Command::Command(std::string name) : name_(std::move(name)) {}

Command Command::about(std::string text) && {
  about_ = std::move(text);
  return std::move(*this);
}
Command Command::long_about(std::string text) && {
  long_about_ = std::move(text);
  return std::move(*this);
}
Command Command::alias(std::string name) && {
  aliases_.push_back(std::move(name));
  return std::move(*this);
}
Command Command::hidden_alias(std::string name) && {
  hidden_aliases_.push_back(std::move(name));
  return std::move(*this);
}
Command Command::hidden(bool on) && {
  hidden_ = on;
  return std::move(*this);
}
Command Command::subcommand_required(bool on) && {
  subcommand_required_ = on;
  return std::move(*this);
}
Command Command::version(std::string version) && {
  version_ = std::move(version);
  return std::move(*this);
}
Command Command::display_name(std::string name) && {
  display_name_ = std::move(name);
  return std::move(*this);
}
Command Command::arg(Arg arg) && {
  args_.push_back(std::move(arg));
  return std::move(*this);
}
Command Command::group(ArgGroup group) && {
  groups_.push_back(std::move(group));
  return std::move(*this);
}
Command Command::add_group_members(std::string_view group_id, std::vector<std::string> ids) && {
  for (auto& group : groups_) {
    if (group.id() == group_id) {
      // members works on an rvalue and returns a new value, so the group is moved out, extended
      // and assigned back into its place; its position and other settings survive.
      group = std::move(group).members(std::move(ids));
      break;
    }
  }
  return std::move(*this);
}
Command Command::subcommand(Command command) && {
  subcommands_.push_back(std::move(command));
  return std::move(*this);
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& arg : args_) {
    if (arg.id() == id) return &arg;
  }
  return nullptr;
}

const ArgGroup* Command::find_group(std::string_view id) const {
  for (const auto& group : groups_) {
    if (group.id() == id) return &group;
  }
  return nullptr;
}

bool Command::answers_to(std::string_view word) const {
  return word == name_ || std::ranges::find(aliases_, word) != aliases_.end() ||
         std::ranges::find(hidden_aliases_, word) != hidden_aliases_.end();
}

// An alias counts as much as a name: with "ls" (alias "list") defined before "list", the word
// "list" finds "ls".
const Command* Command::find_subcommand(std::string_view word) const {
  for (const auto& sub : subcommands_) {
    if (sub.answers_to(word)) return &sub;
  }
  return nullptr;
}

// Long and short forms are decided separately: an argument with the short name h and no long name
// help removes -h but leaves --help. Hidden aliases count as well, because answers_to_long looks
// at them.
bool Command::has_auto_help_long() const {
  return std::ranges::none_of(args_, [](const Arg& a) { return a.answers_to_long("help"); });
}
bool Command::has_auto_help_short() const {
  return std::ranges::none_of(args_, [](const Arg& a) { return a.answers_to_short('h'); });
}
bool Command::has_auto_version_long() const {
  return version_.has_value() &&
         std::ranges::none_of(args_, [](const Arg& a) { return a.answers_to_long("version"); });
}
// The letter is a capital V, so an argument may use -v without losing -V.
bool Command::has_auto_version_short() const {
  return version_.has_value() &&
         std::ranges::none_of(args_, [](const Arg& a) { return a.answers_to_short('V'); });
}
// A hidden alias "help" on a subcommand is enough to drop the automatic one, since find_subcommand
// sees hidden aliases.
bool Command::has_help_subcommand() const {
  return !subcommands_.empty() && find_subcommand("help") == nullptr;
}

}  // namespace zelvo_cli::args
