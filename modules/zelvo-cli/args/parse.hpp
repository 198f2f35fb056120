#pragma once

// Matching process arguments against a command tree. The result is either the matches (values
// per argument id, and the chosen subcommand with its own matches) or an outcome to print and
// exit with: a help page, the version line or a usage error.

#include <any>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelvo-cli/args/command.hpp"
#include "zelvo-cli/args/help.hpp"

namespace zelvo_cli::args {

enum class OutcomeKind {
  Help,                // -h, --help, the help subcommand: stdout, status 0
  Version,             // -V, --version: stdout, status 0
  MissingSubcommand,   // a command that needs a subcommand got none: its help on stderr, status 2
  UnknownArgument,     // an option or word the command does not take
  InvalidSubcommand,   // a word where a command name was expected
  InvalidValue,        // a word outside the accepted words
  ValueValidation,     // a value its parser refused
  MissingValue,        // an option without its value
  UnexpectedValue,     // a flag given a value (--flag=x)
  ArgumentRepeated,    // a single-valued argument given twice
  MissingRequired,     // required arguments not given
  ArgumentConflict,    // two arguments that may not stand together
  MissingRequirement,  // an argument without one it requires
};

enum class OutputStream { Stdout, Stderr };

struct Outcome {
  OutcomeKind kind = OutcomeKind::Help;
  std::string text;
  OutputStream stream = OutputStream::Stdout;
  int exit_status = 0;
};

// Thrown when a value is read as another type than its argument yields: a defect of the
// program, not of its input.
class MatchTypeMismatch : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// One value of an argument: the word as the parser read it (for a value set, the name of the
// value chosen) and the typed value.
struct MatchedValue {
  std::string text;
  std::any typed;
};

class Matches {
public:
  Matches() = default;
  Matches(const Matches& other);
  Matches& operator=(const Matches& other);
  Matches(Matches&&) noexcept = default;
  Matches& operator=(Matches&&) noexcept = default;
  ~Matches() = default;

  // The id holds a value: given on the command line or from its default (flags always hold
  // one). Ids the command does not declare hold none.
  bool contains(std::string_view id) const;
  // The user gave the argument (defaults do not count).
  bool given(std::string_view id) const;
  // Whether any member of the group was given.
  bool group_present(std::string_view group_id) const;

  bool get_flag(std::string_view id) const;
  template <class T> std::optional<T> get_one(std::string_view id) const;
  template <class T> std::vector<T> get_many(std::string_view id) const;
  // The values as text, whatever their type.
  std::optional<std::string> get_text(std::string_view id) const;
  std::vector<std::string> get_texts(std::string_view id) const;
  const std::vector<MatchedValue>* values(std::string_view id) const;

  // Reading that moves the values out, so that an id is read once (whether it was given stays
  // known).
  template <class T> std::optional<T> remove_one(std::string_view id);
  template <class T> std::vector<T> remove_many(std::string_view id);

  // The chosen subcommand (its name, never an alias) and its matches.
  const std::optional<std::string>& subcommand_name() const { return subcommand_name_; }
  const Matches* subcommand_matches() const { return subcommand_.get(); }
  Matches* subcommand_matches() { return subcommand_.get(); }
  std::optional<std::pair<std::string, Matches>> take_subcommand();

  // Building, used by the parser.
  struct Entry {
    std::vector<MatchedValue> values;
    bool given = false;
    std::string type_name;
  };
  Entry& entry(const std::string& id, std::string type_name);
  void set_group(std::string id, std::vector<std::string> members);
  void set_subcommand(std::string name, Matches matches);

private:
  const Entry* find(std::string_view id) const;
  [[noreturn]] static void mismatch(std::string_view id, const Entry& entry);
  template <class T> static T cast(std::string_view id, const Entry& entry, const std::any& v);

  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string, std::vector<std::string>, std::less<>> groups_;
  std::optional<std::string> subcommand_name_;
  std::unique_ptr<Matches> subcommand_;
};

using ParseResult = std::variant<Matches, Outcome>;

struct ParseOptions {
  // Columns of help pages; the terminal's width when the caller knows it.
  std::size_t width = default_help_width;
};

// `argv` is the process arguments, the program word first (it is skipped; usage lines use the
// root's name).
ParseResult parse(const Command& root, std::span<const std::string> argv,
                  const ParseOptions& options = {});

// A usage error found after the parse (by the code that reads the matches), worded and laid
// out like the parser's own: the message, the usage line of `command` and a hint to ask for
// help. `path` as for render_help.
Outcome usage_error(const Command& command, std::span<const std::string> path, OutcomeKind kind,
                    std::string_view message);

// Value parsers for common number types, usable with Arg::parser.
ValueParser unsigned_word_parser();                 // std::uint64_t, digits with optional '+'
ValueParser decimal_parser();                       // double
ValueParser ranged_parser(std::string type_name, std::int64_t min, std::int64_t max,
                          std::function<std::any(std::int64_t)> make);
template <class T> ValueParser ranged_parser(std::string type_name, std::int64_t min, std::int64_t max) {
  return ranged_parser(std::move(type_name), min, max,
                       [](std::int64_t v) { return std::any(static_cast<T>(v)); });
}

// The closest of `candidates` to `word`, when it is close enough to suggest.
std::optional<std::string> closest_match(std::string_view word,
                                         const std::vector<std::string>& candidates);

template <class T>
T Matches::cast(std::string_view id, const Entry& entry, const std::any& v) {
  if (const T* p = std::any_cast<T>(&v)) return *p;
  mismatch(id, entry);
}

template <class T> std::optional<T> Matches::get_one(std::string_view id) const {
  const Entry* e = find(id);
  if (!e || e->values.empty()) return std::nullopt;
  return cast<T>(id, *e, e->values.front().typed);
}

template <class T> std::vector<T> Matches::get_many(std::string_view id) const {
  std::vector<T> out;
  const Entry* e = find(id);
  if (!e) return out;
  for (const auto& value : e->values) out.push_back(cast<T>(id, *e, value.typed));
  return out;
}

template <class T> std::optional<T> Matches::remove_one(std::string_view id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.values.empty()) return std::nullopt;
  if (!std::any_cast<T>(&it->second.values.front().typed)) mismatch(id, it->second);
  T out = std::move(*std::any_cast<T>(&it->second.values.front().typed));
  it->second.values.clear();
  return out;
}

template <class T> std::vector<T> Matches::remove_many(std::string_view id) {
  std::vector<T> out;
  auto it = entries_.find(id);
  if (it == entries_.end()) return out;
  for (auto& value : it->second.values) {
    T* p = std::any_cast<T>(&value.typed);
    if (!p) mismatch(id, it->second);
    out.push_back(std::move(*p));
  }
  it->second.values.clear();
  return out;
}

}  // namespace zelvo_cli::args
