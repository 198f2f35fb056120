#pragma once

// Declarative definitions of a command line: commands, their arguments, argument groups and
// enumerated value sets. Every builder method takes the definition by value (as an rvalue) and
// returns it extended, so a tree reads as one expression:
//
//   Command("example").about("An example").arg(Arg("verbose").long_name("verbose").flag())
//
// The definitions hold no parsing state; parse.hpp reads them.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo_cli::args {

// The parts with `separator` between them.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// One value of a value set: the name that help, errors and completion show, and further words
// that are accepted for it but never shown.
struct PossibleValue {
  std::string name;
  std::vector<std::string> hidden_aliases;

  bool matches(std::string_view word) const;
};

// An ordered set of words an argument accepts (matched exactly, letter case included).
class ValueSet {
public:
  ValueSet() = default;

  ValueSet value(std::string name, std::vector<std::string> hidden_aliases = {}) &&;

  const std::vector<PossibleValue>& values() const { return values_; }
  // The position of the value whose name or hidden alias is `word`.
  std::optional<std::size_t> find(std::string_view word) const;
  std::vector<std::string> names() const;

private:
  std::vector<PossibleValue> values_;
};

// A named value parser: turns the word into a typed value or into the reason it is refused.
// `type_name` names the type of the value it yields; reading the value as another type is a
// defect of the program and is reported with it. When `values` is set, the parser only accepts
// those words; help, errors and completion list them.
struct ValueParser {
  using Function = std::function<std::expected<std::any, std::string>(std::string_view word)>;

  std::string type_name;
  Function parse;
  std::optional<ValueSet> values;

  // A parser over a value set: a word matching value number i yields `member(i)`.
  static ValueParser of_set(std::string type_name, ValueSet set,
                            std::function<std::any(std::size_t index)> member);
};

enum class ValueKind {
  Flag,             // no value; typed value bool
  Text,             // std::string
  Path,             // std::filesystem::path
  Integer,          // std::int64_t within inclusive bounds
  UnsignedInteger,  // std::uint64_t, decimal digits with an optional leading '+'
  Decimal,          // double
  OneOf,            // std::string: the name of the chosen value of a value set
  Parsed,           // whatever the named parser yields
};

class Arg {
public:
  explicit Arg(std::string id);

  Arg long_name(std::string name) &&;
  Arg short_name(char letter) &&;
  Arg alias(std::string long_name) &&;         // visible further long name
  Arg hidden_alias(std::string long_name) &&;  // accepted, never shown
  Arg short_alias(char letter) &&;
  Arg hidden_short_alias(char letter) &&;
  Arg value_name(std::string name) &&;

  Arg flag() &&;
  Arg text() &&;
  Arg path() &&;
  Arg integer(std::int64_t min, std::int64_t max) &&;
  Arg unsigned_integer() &&;
  Arg decimal() &&;
  Arg one_of(ValueSet set) &&;
  Arg parser(ValueParser parser) &&;

  Arg repeatable(bool on = true) &&;
  Arg value_delimiter(char delimiter) &&;
  Arg one_or_more(bool on = true) &&;
  Arg default_value(std::string value) &&;
  Arg required(bool on = true) &&;
  Arg hidden(bool on = true) &&;
  Arg conflicts_with(std::string id) &&;
  Arg requires_arg(std::string id) &&;
  Arg help(std::string text) &&;
  Arg long_help(std::string text) &&;

  const std::string& id() const { return id_; }
  const std::optional<std::string>& long_name() const { return long_; }
  std::optional<char> short_name() const { return short_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  const std::vector<std::string>& hidden_aliases() const { return hidden_aliases_; }
  const std::vector<char>& short_aliases() const { return short_aliases_; }
  const std::vector<char>& hidden_short_aliases() const { return hidden_short_aliases_; }
  // The placeholder in usage and help: the one set, else the id in upper case.
  std::string value_name() const;
  ValueKind kind() const { return kind_; }
  std::int64_t min() const { return min_; }
  std::int64_t max() const { return max_; }
  // The accepted words (a value set, or those of a named parser over a set), if limited.
  const ValueSet* value_set() const;
  const std::optional<ValueParser>& named_parser() const { return parser_; }
  bool is_repeatable() const { return repeatable_; }
  std::optional<char> delimiter() const { return delimiter_; }
  bool is_one_or_more() const { return one_or_more_; }
  const std::optional<std::string>& default_value() const { return default_; }
  bool is_required() const { return required_; }
  bool is_hidden() const { return hidden_; }
  const std::vector<std::string>& conflicts() const { return conflicts_; }
  const std::vector<std::string>& requirements() const { return requires_; }
  const std::string& help() const { return help_; }
  const std::string& long_help() const { return long_help_; }

  bool is_positional() const { return !long_ && !short_; }
  bool takes_value() const { return kind_ != ValueKind::Flag; }
  // Several values may end up under the id (repeated, one-or-more, or split at a delimiter).
  bool is_multiple() const { return repeatable_ || one_or_more_ || delimiter_.has_value(); }
  // Whether `--word` / `-letter` names this argument (hidden names included).
  bool answers_to_long(std::string_view word) const;
  bool answers_to_short(char letter) const;
  // The name of the type the typed values have ("text", "path", "i64", ... or the parser's).
  std::string type_name() const;

private:
  std::string id_;
  std::optional<std::string> long_;
  std::optional<char> short_;
  std::vector<std::string> aliases_;
  std::vector<std::string> hidden_aliases_;
  std::vector<char> short_aliases_;
  std::vector<char> hidden_short_aliases_;
  std::optional<std::string> value_name_;
  ValueKind kind_ = ValueKind::Text;
  std::int64_t min_ = INT64_MIN;
  std::int64_t max_ = INT64_MAX;
  std::optional<ValueSet> set_;
  std::optional<ValueParser> parser_;
  bool repeatable_ = false;
  std::optional<char> delimiter_;
  bool one_or_more_ = false;
  std::optional<std::string> default_;
  bool required_ = false;
  bool hidden_ = false;
  std::vector<std::string> conflicts_;
  std::vector<std::string> requires_;
  std::string help_;
  std::string long_help_;
};

// Argument ids that belong together. With `multiple` off at most one member may be given; with
// `required` on at least one must be. A group id can be asked whether any member was given.
class ArgGroup {
public:
  explicit ArgGroup(std::string id);

  ArgGroup member(std::string id) &&;
  ArgGroup members(std::vector<std::string> ids) &&;
  ArgGroup multiple(bool on) &&;
  ArgGroup required(bool on = true) &&;

  const std::string& id() const { return id_; }
  const std::vector<std::string>& member_ids() const { return members_; }
  bool allows_multiple() const { return multiple_; }
  bool is_required() const { return required_; }

private:
  std::string id_;
  std::vector<std::string> members_;
  bool multiple_ = true;
  bool required_ = false;
};

class Command {
public:
  explicit Command(std::string name);

  Command about(std::string text) &&;
  Command long_about(std::string text) &&;
  Command alias(std::string name) &&;         // visible: listed beside the command
  Command hidden_alias(std::string name) &&;  // accepted, never shown
  Command hidden(bool on = true) &&;
  Command subcommand_required(bool on = true) &&;
  Command version(std::string version) &&;
  Command display_name(std::string name) &&;
  Command arg(Arg arg) &&;
  Command group(ArgGroup group) &&;
  // Appends member ids to the group `group_id` (which must already be added); unknown ids of
  // groups are ignored.
  Command add_group_members(std::string_view group_id, std::vector<std::string> ids) &&;
  Command subcommand(Command command) &&;

  const std::string& name() const { return name_; }
  const std::string& about() const { return about_; }
  const std::string& long_about() const { return long_about_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  const std::vector<std::string>& hidden_aliases() const { return hidden_aliases_; }
  bool is_hidden() const { return hidden_; }
  bool is_subcommand_required() const { return subcommand_required_; }
  const std::optional<std::string>& version() const { return version_; }
  // The name printed before the version: the one set (possibly empty), else the name.
  const std::string& display_name() const { return display_name_ ? *display_name_ : name_; }
  const std::vector<Arg>& args() const { return args_; }
  const std::vector<ArgGroup>& groups() const { return groups_; }
  const std::vector<Command>& subcommands() const { return subcommands_; }

  const Arg* find_arg(std::string_view id) const;
  const ArgGroup* find_group(std::string_view id) const;
  // The subcommand named `word` or having it as an alias (hidden aliases included).
  const Command* find_subcommand(std::string_view word) const;
  bool answers_to(std::string_view word) const;

  // The automatic -h/--help and -V/--version stand unless an argument of the command already
  // uses the names.
  bool has_auto_help_long() const;
  bool has_auto_help_short() const;
  bool has_auto_version_long() const;
  bool has_auto_version_short() const;
  // The `help` subcommand exists when there are subcommands and none of them is called `help`.
  bool has_help_subcommand() const;

private:
  std::string name_;
  std::string about_;
  std::string long_about_;
  std::vector<std::string> aliases_;
  std::vector<std::string> hidden_aliases_;
  bool hidden_ = false;
  bool subcommand_required_ = false;
  std::optional<std::string> version_;
  std::optional<std::string> display_name_;
  std::vector<Arg> args_;
  std::vector<ArgGroup> groups_;
  std::vector<Command> subcommands_;
};

}  // namespace zelvo_cli::args
