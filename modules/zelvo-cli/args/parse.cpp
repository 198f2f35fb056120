/*
 * Reads the words of a command line from left to right and yields either the matches or an outcome
 * to print. Options and positionals of a command are recorded in a state of its own until a word
 * names a subcommand; the rest of the words then goes to a recursive call for that command. The
 * innermost level is checked and filled with defaults first, and its matches are then hung into
 * those of the level above. Words and default values pass through the same conversion into
 * std::any, so a later read has to ask for exactly the type stored there. A failure travels up as
 * a value, not as an exception, and ends the parse at the first one found.
 */
#include "zelvo-cli/args/parse.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

namespace zelvo_cli::args {

// The subcommand's matches sit behind a unique_ptr, so they are cloned; the clone runs this
// constructor again and so copies the whole chain of nested subcommands.
Matches::Matches(const Matches& other)
    : entries_(other.entries_),
      groups_(other.groups_),
      subcommand_name_(other.subcommand_name_),
      subcommand_(other.subcommand_ ? std::make_unique<Matches>(*other.subcommand_) : nullptr) {}

// Builds the full copy before touching this object, so an exception while copying leaves the old
// contents as they were.
Matches& Matches::operator=(const Matches& other) {
  if (this != &other) {
    Matches copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const Matches::Entry* Matches::find(std::string_view id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

// Having an entry is not enough: a declared argument without a default gets an entry with no
// values, and remove_one and remove_many empty the list but keep the entry.
bool Matches::contains(std::string_view id) const {
  const Entry* e = find(id);
  return e && !e->values.empty();
}

// Reads the mark set while parsing, not the value list, so the answer stays the same after the
// values have been moved out.
bool Matches::given(std::string_view id) const {
  const Entry* e = find(id);
  return e && e->given;
}

// The group holds just member ids, and each id is looked up at the time of the call. A group id
// that is not known counts as not present.
bool Matches::group_present(std::string_view group_id) const {
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return false;
  return std::ranges::any_of(it->second, [this](const std::string& id) { return given(id); });
}

// Takes the last value where get_one takes the first. For a flag this makes no difference, as each
// occurrence adds a true and an absent flag holds a single false. An id whose values are not bool
// throws MatchTypeMismatch.
bool Matches::get_flag(std::string_view id) const {
  const Entry* e = find(id);
  if (!e || e->values.empty()) return false;
  return cast<bool>(id, *e, e->values.back().typed);
}

std::optional<std::string> Matches::get_text(std::string_view id) const {
  const Entry* e = find(id);
  if (!e || e->values.empty()) return std::nullopt;
  return e->values.front().text;
}

std::vector<std::string> Matches::get_texts(std::string_view id) const {
  std::vector<std::string> out;
  if (const Entry* e = find(id)) {
    for (const auto& value : e->values) out.push_back(value.text);
  }
  return out;
}

// Null means that there is no entry for the id, while an empty list means that the argument is
// known but holds no value. The pointer refers to the list inside this object, so remove_one and
// remove_many empty what it points to.
const std::vector<MatchedValue>* Matches::values(std::string_view id) const {
  const Entry* e = find(id);
  return e ? &e->values : nullptr;
}

// A moved-from optional still counts as engaged, hence the resets: after them a second call
// returns nothing, and subcommand_name() and subcommand_matches() agree that no subcommand is
// left.
std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
  if (!subcommand_name_ || !subcommand_) return std::nullopt;
  std::pair<std::string, Matches> out{std::move(*subcommand_name_), std::move(*subcommand_)};
  subcommand_name_.reset();
  subcommand_.reset();
  return out;
}

// Finds or creates the entry; the type name is set on creation alone, so repeated occurrences keep
// the first one. The reference stays valid while other entries are added, because std::map does
// not move its nodes.
Matches::Entry& Matches::entry(const std::string& id, std::string type_name) {
  auto [it, inserted] = entries_.try_emplace(id);
  if (inserted) it->second.type_name = std::move(type_name);
  return it->second;
}

void Matches::set_group(std::string id, std::vector<std::string> members) {
  groups_[std::move(id)] = std::move(members);
}

void Matches::set_subcommand(std::string name, Matches matches) {
  subcommand_name_ = std::move(name);
  subcommand_ = std::make_unique<Matches>(std::move(matches));
}

// Reached when the any_cast in a typed read fails. The message names the declared type kept in the
// entry, as the type asked for is not known here.
void Matches::mismatch(std::string_view id, const Entry& entry) {
  throw MatchTypeMismatch("Mismatch between definition and access of `" + std::string(id) +
                          "`. Its values are of type " + entry.type_name +
                          ", not of the type asked for");
}

namespace {

// Edits between two words, a swap of neighbouring letters counting as one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits that turn the first i letters of a into the first j letters of
  // b. Row 0 and column 0 are the cases with an empty word, which cost one edit per letter.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The last two letters of both prefixes are the same pair crossed over, so one swap on top
      // of the prefixes without them may be cheaper. "sesison" against "session" thus costs 1
      // instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// A candidate qualifies by a small edit distance or by starting with the word, and the nearest one
// that qualifies wins. Since only a strictly smaller distance replaces the best, the earlier
// candidate wins a tie.
std::optional<std::string> closest_match(std::string_view word,
                                         const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const auto& candidate : candidates) {
    std::size_t d = edit_distance(word, candidate);
    // At most two edits, and at most one per three letters of the longer word, so that short words
    // do not match nearly anything: "lst" and "list" pass with 1 * 3 <= 4, while "ls" and "list"
    // fail with 2 * 3 > 4.
    const bool close = d <= 2 && d * 3 <= std::max(word.size(), candidate.size());
    // An unfinished word may be many edits away and still be clear: "sess" is 3 edits from
    // "session" and is let in here. Fewer than three letters are too little to go by.
    const bool prefix = word.size() >= 3 && candidate.starts_with(word);
    if ((close || prefix) && d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

namespace {

// std::from_chars takes no leading plus, so one is removed first. The digit check then refuses
// signs, blanks and an empty word, and a number above the 64-bit range fails in from_chars with an
// error code.
std::optional<std::uint64_t> read_unsigned(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> read_signed(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" would pass as 12 if the end
  // were not compared; a value outside the 64-bit range shows in ec.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// Accepts fixed and exponent forms such as "0.5" and "1e3". The isfinite test is needed because
// from_chars also reads "inf" and "nan", which are refused here.
std::optional<double> read_decimal(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value,
                                   std::chars_format::general);
  if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

ValueParser unsigned_word_parser() {
  ValueParser parser;
  parser.type_name = "u64";
  parser.parse = [](std::string_view word) -> std::expected<std::any, std::string> {
    // The any holds a std::uint64_t, so get_one and its relatives must be called with exactly that
    // type; another integer type throws a mismatch.
    if (auto value = read_unsigned(word)) return *value;
    return std::unexpected(std::string("expected a whole number from 0 to 18446744073709551615"));
  };
  return parser;
}

ValueParser decimal_parser() {
  ValueParser parser;
  parser.type_name = "f64";
  parser.parse = [](std::string_view word) -> std::expected<std::any, std::string> {
    if (auto value = read_decimal(word)) return *value;
    return std::unexpected(std::string("expected a decimal number"));
  };
  return parser;
}

// Both bounds belong to the range, and `make` is called only after the check, so it may narrow the
// number to a smaller type if min and max fit that type. With 1 and 10 as bounds, the word "12" is
// refused with "12 is not in 1..10".
ValueParser ranged_parser(std::string type_name, std::int64_t min, std::int64_t max,
                          std::function<std::any(std::int64_t)> make) {
  ValueParser parser;
  parser.type_name = std::move(type_name);
  parser.parse = [min, max, make = std::move(make)](
                     std::string_view word) -> std::expected<std::any, std::string> {
    auto value = read_signed(word);
    if (!value) return std::unexpected(std::string("expected a whole number"));
    if (*value < min || *value > max) {
      return std::unexpected(std::to_string(*value) + " is not in " + std::to_string(min) + ".." +
                             std::to_string(max));
    }
    return make(*value);
  };
  return parser;
}

namespace {

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// Drops one minus and tries the rest as a decimal, so "-5", "-0.5" and "-1e3" count as numbers.
// This is what lets negative numbers be option values and positionals.
bool looks_like_number(std::string_view word) {
  if (word.starts_with('-')) word.remove_prefix(1);
  return !word.empty() && read_decimal(word).has_value();
}

// A word that is an option rather than a value: "-x", "--x", but neither "-" nor "-5".
bool option_like(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && !looks_like_number(word);
}

// An error found inside a level, before the usage line is added. The level that reports it
// supplies its own command and path through failure_outcome.
struct Failure {
  OutcomeKind kind;
  std::string message;
};

// Keeps references to the root command and the options, so both must outlive the object; parse()
// uses it as a temporary within a single expression.
class Parser {
public:
  Parser(const Command& root, const ParseOptions& options) : root_(root), options_(options) {}

  ParseResult run(std::span<const std::string> argv) {
    std::vector<std::string> words;
    // Starts at 1 to skip the program word; an empty argv gives no words at all and is parsed like
    // a bare call.
    for (std::size_t i = 1; i < argv.size(); ++i) words.push_back(argv[i]);
    std::vector<const Command*> chain{&root_};
    std::vector<std::string> path{root_.name()};
    return parse_level(chain, path, words, 0);
  }

private:
  // The state of one command while its words are read. first_seen gives each argument the number
  // of its first occurrence, so that errors can name arguments in the order typed. The counter
  // also advances on repeats, so the numbers may have gaps; only their order matters.
  struct Level {
    const Command* command;
    Matches matches;
    std::map<std::string, std::size_t, std::less<>> first_seen;
    std::size_t order = 0;
  };

  Outcome help(const Command& command, const std::vector<std::string>& path, HelpDetail detail) {
    return Outcome{OutcomeKind::Help, render_help(command, path, detail, options_.width),
                   OutputStream::Stdout, 0};
  }

  static std::vector<std::string> option_candidates(const Command& command, bool root) {
    std::vector<std::string> out;
    for (const auto& arg : command.args()) {
      if (arg.is_hidden()) continue;
      if (arg.long_name()) out.push_back("--" + *arg.long_name());
      for (const auto& alias : arg.aliases()) out.push_back("--" + alias);
    }
    if (command.has_auto_help_long()) out.push_back("--help");
    // Matches parse_level, which answers the automatic --version at the root alone; suggesting it
    // further down would lead to another error.
    if (root && command.has_auto_version_long()) out.push_back("--version");
    return out;
  }

  static std::vector<std::string> command_candidates(const Command& command) {
    std::vector<std::string> out;
    for (const auto& sub : command.subcommands()) {
      if (sub.is_hidden()) continue;
      out.push_back(sub.name());
      for (const auto& alias : sub.aliases()) out.push_back(alias);
    }
    if (command.has_help_subcommand()) out.push_back("help");
    return out;
  }

  // An unknown option: a suggestion when one is close, and a note when it is an option of a
  // command further up (options belong to the command that defines them).
  Failure unknown_option(const std::vector<const Command*>& chain, std::string_view shown,
                         std::string_view long_word, std::optional<char> letter) {
    std::string message = "unknown option " + in_quotes(shown);
    const Command& command = *chain.back();
    // Walks from the direct parent up to the root, so the nearest command that owns the option is
    // named. With three commands in the chain i takes the values 1 and 0; with the root alone the
    // loop does not run.
    for (std::size_t i = chain.size() - 1; i-- > 0;) {
      const Command& parent = *chain[i];
      const bool belongs = std::ranges::any_of(parent.args(), [&](const Arg& arg) {
        return letter ? arg.answers_to_short(*letter) : arg.answers_to_long(long_word);
      });
      if (belongs) {
        // chain[i + 1] is the subcommand that was chosen under the owner. The option has to stand
        // before that word, because all words after it are read by the deeper level.
        message += "\n  note: " + in_quotes(shown) + " is an option of " +
                   in_quotes(parent_path(chain, i)) + " and must come before " +
                   in_quotes(chain[i + 1]->name());
        return Failure{OutcomeKind::UnknownArgument, message};
      }
    }
    // A single letter is too short for a useful guess, so suggestions are made for long options
    // only. Both sides carry the leading dashes, which count towards the lengths that
    // closest_match compares.
    if (!letter) {
      if (auto near = closest_match(std::string("--") + std::string(long_word),
                                    option_candidates(command, chain.size() == 1))) {
        message += "\n  did you mean " + in_quotes(*near) + "?";
      }
    }
    return Failure{OutcomeKind::UnknownArgument, message};
  }

  std::string parent_path(const std::vector<const Command*>& chain, std::size_t upto) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i <= upto; ++i) names.push_back(chain[i]->name());
    return join(names, " ");
  }

  // Checks one word and converts it, filling `out` on success. It serves given words and defaults
  // alike, so a default that breaks its argument's own rules is reported as a usage error too.
  std::optional<Failure> typed_value(const Arg& arg, std::string_view word, MatchedValue& out) {
    out.text = std::string(word);
    const std::string shown = in_quotes(describe_arg(arg));
    auto refused = [&](std::string reason) {
      return Failure{OutcomeKind::ValueValidation,
                     "invalid value " + in_quotes(word) + " for " + shown + ": " + reason};
    };
    if (const ValueSet* set = arg.value_set()) {
      auto index = set->find(word);
      if (!index) {
        std::string message = "invalid value " + in_quotes(word) + " for " + shown +
                              "\n  accepted values: " + join(set->names(), ", ");
        if (auto near = closest_match(word, set->names())) {
          message += "\n  did you mean " + in_quotes(*near) + "?";
        }
        return Failure{OutcomeKind::InvalidValue, message};
      }
      // For a choice, the value's own name replaces the word as found, in the text and in the
      // typed value. Other kinds with a value set use the set as a filter and go on to the
      // conversion below with the word unchanged.
      if (arg.kind() == ValueKind::OneOf) {
        out.text = set->values()[*index].name;
        out.typed = out.text;
        return std::nullopt;
      }
    }
    switch (arg.kind()) {
      case ValueKind::Flag:
        out.typed = true;
        return std::nullopt;
      case ValueKind::Text:
      case ValueKind::OneOf:
        out.typed = std::string(word);
        return std::nullopt;
      case ValueKind::Path:
        out.typed = std::filesystem::path(std::string(word));
        return std::nullopt;
      case ValueKind::Integer: {
        auto value = read_signed(word);
        if (!value) return refused("expected a whole number");
        // Both bounds are allowed values: with a range of 1 to 10, the words "1" and "10" pass and
        // "11" is refused.
        if (*value < arg.min() || *value > arg.max()) {
          return refused(std::to_string(*value) + " is not in " + std::to_string(arg.min()) +
                         ".." + std::to_string(arg.max()));
        }
        out.typed = *value;
        return std::nullopt;
      }
      case ValueKind::UnsignedInteger: {
        auto value = read_unsigned(word);
        if (!value) return refused("expected a whole number from 0 to 18446744073709551615");
        out.typed = *value;
        return std::nullopt;
      }
      case ValueKind::Decimal: {
        auto value = read_decimal(word);
        if (!value) return refused("expected a decimal number");
        out.typed = *value;
        return std::nullopt;
      }
      case ValueKind::Parsed: {
        const auto& parser = *arg.named_parser();
        auto value = parser.parse(word);
        if (!value) return refused(value.error());
        // The parser alone decides which type lands in the any, and typed reads of this argument
        // must name that type.
        out.typed = std::move(*value);
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Records one occurrence of `arg` with its words (none for a flag).
  std::optional<Failure> record(Level& level, const Arg& arg, const std::vector<std::string>& raw) {
    auto& entry = level.matches.entry(arg.id(), arg.type_name());
    // Positionals are exempt because one that takes several values comes here once per word, while
    // parse_level moves past a single-valued one after its first word.
    if (entry.given && !arg.is_repeatable() && !arg.is_positional()) {
      return Failure{OutcomeKind::ArgumentRepeated,
                     in_quotes(describe_arg(arg)) + " was given more than once"};
    }
    entry.given = true;
    // try_emplace keeps the number of the first occurrence. It is set together with `given`, which
    // given_members and finish rely on when they look up an id with at().
    level.first_seen.try_emplace(arg.id(), level.order++);
    if (!arg.takes_value()) {
      // A repeatable flag adds one value per occurrence, so the length of the list tells how often
      // it was given.
      entry.values.push_back(MatchedValue{"true", true});
      return std::nullopt;
    }
    for (const auto& word : raw) {
      std::vector<std::string> pieces;
      // Splits at each delimiter and keeps empty pieces: with a comma, "a,,b" gives "a", "" and
      // "b", and "a," gives "a" and "". Each piece is checked on its own.
      if (arg.delimiter()) {
        std::size_t start = 0;
        while (true) {
          std::size_t at = word.find(*arg.delimiter(), start);
          pieces.push_back(word.substr(start, at == std::string::npos ? std::string::npos
                                                                       : at - start));
          if (at == std::string::npos) break;
          start = at + 1;
        }
      } else {
        pieces.push_back(word);
      }
      for (const auto& piece : pieces) {
        MatchedValue value;
        // Pieces stored before the failing one stay in the entry, which does no harm because the
        // failure ends the parse and the level is dropped.
        if (auto failure = typed_value(arg, piece, value)) return failure;
        entry.values.push_back(std::move(value));
      }
    }
    return std::nullopt;
  }

  // The value words of an option occurrence from position `i` on (after the option's word);
  // advances `i` past what it takes.
  std::optional<Failure> take_values(const Arg& arg, const std::vector<std::string>& words,
                                     std::size_t& i, std::optional<std::string> attached,
                                     std::vector<std::string>& out) {
    // A value attached with "=" or to the short letter comes first. An empty one, as in "--name=",
    // still counts as a value, so it does not lead to the missing-value error below.
    if (attached) out.push_back(std::move(*attached));
    if (arg.is_one_or_more()) {
      // Takes words until one looks like an option, even after an attached value. Names of
      // subcommands and words meant for positionals are taken as well, so an option or "--" must
      // separate them.
      while (i + 1 < words.size() && !option_like(words[i + 1]) && words[i + 1] != "--") {
        out.push_back(words[++i]);
      }
    } else if (out.empty() && i + 1 < words.size() && !option_like(words[i + 1])) {
      out.push_back(words[++i]);
    }
    if (out.empty()) {
      return Failure{OutcomeKind::MissingValue,
                     in_quotes(describe_arg(arg)) + " needs a value, but none was given"};
    }
    return std::nullopt;
  }

  Outcome failure_outcome(const Command& command, const std::vector<std::string>& path,
                          const Failure& failure) {
    return usage_error(command, path, failure.kind, failure.message);
  }

  std::string shown_member(const Level& level, std::string_view id) {
    // Ids that are not arguments of this command are shown as they are, in quotes.
    if (const Arg* arg = level.command->find_arg(id)) return in_quotes(describe_arg(*arg));
    return in_quotes(id);
  }

  // The given members of a group, in the order in which they appeared.
  std::vector<std::string> given_members(const Level& level, const ArgGroup& group) {
    std::vector<std::string> out;
    for (const auto& id : group.member_ids()) {
      if (level.matches.given(id)) out.push_back(id);
    }
    // Definition order becomes typing order here, so that messages name the argument the user
    // wrote first. at() cannot miss, since each given id was numbered by record.
    std::ranges::sort(out, [&](const std::string& a, const std::string& b) {
      return level.first_seen.at(a) < level.first_seen.at(b);
    });
    return out;
  }

  // Group ids are looked up before argument ids, and a group counts as given as soon as one of its
  // members is.
  bool id_given(const Level& level, std::string_view id) {
    if (const ArgGroup* group = level.command->find_group(id)) {
      return !given_members(level, *group).empty();
    }
    return level.matches.given(id);
  }

  // Runs once all words of the level are read, as a later word may still satisfy or break a rule.
  // The first broken rule is returned; the checks rely on `given`, which stays false for values
  // that come from defaults.
  std::optional<Failure> finish(Level& level) {
    const Command& command = *level.command;
    for (const auto& group : command.groups()) {
      level.matches.set_group(group.id(), group.member_ids());
    }
    // Conflicts first: a conflicting pair says more than what is missing.
    for (const auto& arg : command.args()) {
      if (!level.matches.given(arg.id())) continue;
      for (const auto& other : arg.conflicts()) {
        std::string with = other;
        if (const ArgGroup* group = command.find_group(other)) {
          auto members = given_members(level, *group);
          // An argument may belong to the very group it conflicts with, and it must not conflict
          // with itself. What is left is sorted by first occurrence, so front() is the member
          // typed earliest.
          std::erase(members, arg.id());
          if (members.empty()) continue;
          with = members.front();
        } else if (other == arg.id() || !level.matches.given(other)) {
          continue;
        }
        std::string first = arg.id();
        // The conflict may be declared on either argument, so the pair is put in typing order: for
        // "--b --a" the message names --b first, whichever of them declares it.
        if (level.first_seen.at(with) < level.first_seen.at(first)) std::swap(first, with);
        return Failure{OutcomeKind::ArgumentConflict, shown_member(level, first) + " and " +
                                                          shown_member(level, with) +
                                                          " cannot be used together"};
      }
    }
    for (const auto& group : command.groups()) {
      // Without allows_multiple at most one member may be given; the message names the first two
      // as typed, even if there are more.
      if (group.allows_multiple()) continue;
      auto members = given_members(level, group);
      if (members.size() > 1) {
        return Failure{OutcomeKind::ArgumentConflict,
                       shown_member(level, members[0]) + " and " + shown_member(level, members[1]) +
                           " cannot be used together (at most one of them may be given)"};
      }
    }
    for (const auto& arg : command.args()) {
      if (!level.matches.given(arg.id())) continue;
      for (const auto& needed : arg.requirements()) {
        if (id_given(level, needed)) continue;
        std::string shown = shown_member(level, needed);
        // A group is satisfied by any member, so the message lists all of them instead of the
        // group's id, which means nothing to the user.
        if (const ArgGroup* group = command.find_group(needed)) {
          std::vector<std::string> names;
          for (const auto& id : group->member_ids()) names.push_back(shown_member(level, id));
          shown = "one of " + join(names, ", ");
        }
        return Failure{OutcomeKind::MissingRequirement,
                       in_quotes(describe_arg(arg)) + " can only be used together with " + shown};
      }
    }
    // Collected rather than returned one by one, so that the user sees everything that is missing
    // in a single run. A required argument with a default is not missing, as the default fills it
    // below.
    std::vector<std::string> missing;
    for (const auto& arg : command.args()) {
      if (arg.is_required() && !arg.default_value() && !level.matches.given(arg.id())) {
        missing.push_back(describe_arg(arg));
      }
    }
    for (const auto& group : command.groups()) {
      if (group.is_required() && given_members(level, group).empty()) {
        std::vector<std::string> names;
        for (const auto& id : group.member_ids()) names.push_back(shown_member(level, id));
        missing.push_back("one of " + join(names, ", "));
      }
    }
    if (!missing.empty()) {
      return Failure{OutcomeKind::MissingRequired,
                     std::string(missing.size() == 1 ? "missing required argument: "
                                                     : "missing required arguments: ") +
                         join(missing, ", ")};
    }
    // Defaults last, so that they never count as given.
    for (const auto& arg : command.args()) {
      if (level.matches.given(arg.id())) continue;
      // Creates an entry even when there is neither a word nor a default, so that values() returns
      // an empty list for declared arguments and null for unknown ids.
      auto& entry = level.matches.entry(arg.id(), arg.type_name());
      if (!arg.takes_value()) {
        // Gives an absent flag a value, so that get_one<bool> finds false instead of nothing.
        entry.values.push_back(MatchedValue{"false", false});
        continue;
      }
      if (!arg.default_value()) continue;
      std::vector<std::string> pieces{*arg.default_value()};
      // A default is split like a given word, so "a,b" with a comma as delimiter yields two values
      // in both cases.
      if (arg.delimiter()) {
        pieces.clear();
        std::string_view rest = *arg.default_value();
        while (true) {
          std::size_t at = rest.find(*arg.delimiter());
          pieces.emplace_back(rest.substr(0, at));
          if (at == std::string_view::npos) break;
          rest.remove_prefix(at + 1);
        }
      }
      for (const auto& piece : pieces) {
        MatchedValue value;
        if (auto failure = typed_value(arg, piece, value)) return failure;
        entry.values.push_back(std::move(value));
      }
    }
    return std::nullopt;
  }

  // `prog help a b`: the long help of the command the words name.
  ParseResult help_subcommand(const Command& command, std::vector<std::string> path,
                              const std::vector<std::string>& words, std::size_t i) {
    const Command* target = &command;
    // Every remaining word is taken as a command name, options included. With no words left the
    // loop is skipped and the help of the starting command is shown.
    for (; i < words.size(); ++i) {
      const Command* sub = target->find_subcommand(words[i]);
      if (!sub) {
        std::string message = "unknown command " + in_quotes(words[i]);
        if (auto near = closest_match(words[i], command_candidates(*target))) {
          message += "\n  did you mean " + in_quotes(*near) + "?";
        }
        // Reports against the deepest command that was found, so the usage line and the
        // suggestions fit the place where the words went wrong.
        return usage_error(*target, path, OutcomeKind::InvalidSubcommand, message);
      }
      target = sub;
      // Adds the command's own name, not the word typed, so the help page shows the same path when
      // the command was reached by an alias.
      path.push_back(sub->name());
    }
    return help(*target, path, HelpDetail::Long);
  }

  // Reads the words from `i` to the end for the last command in `chain`. `path` holds the names of
  // the same commands and must grow and shrink along with it, because messages are built from
  // both.
  ParseResult parse_level(std::vector<const Command*>& chain, std::vector<std::string>& path,
                          const std::vector<std::string>& words, std::size_t i) {
    const Command& command = *chain.back();
    const bool root = chain.size() == 1;
    Level level{&command, Matches{}, {}, 0};
    std::vector<const Arg*> positionals;
    for (const auto& arg : command.args()) {
      if (arg.is_positional()) positionals.push_back(&arg);
    }
    // Index of the positional that takes the next plain word; it stays put on one that takes
    // several values, which therefore receives all plain words that follow.
    std::size_t next_positional = 0;
    bool positional_given = false;
    bool only_positionals = false;
    auto fail = [&](const Failure& failure) -> ParseResult {
      return failure_outcome(command, path, failure);
    };

    for (; i < words.size(); ++i) {
      const std::string& word = words[i];
      // The first "--" is dropped and turns all later words into positionals, even those with
      // dashes or named like a subcommand. A second "--" is then an ordinary value.
      if (!only_positionals && word == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && word.size() > 2 && word.starts_with("--")) {
        std::string name = word.substr(2);
        std::optional<std::string> attached;
        // Splits at the first "=", so "--name=a=b" is the option "name" with the value "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
          attached = name.substr(eq + 1);
          name.resize(eq);
        }
        const Arg* arg = nullptr;
        for (const auto& candidate : command.args()) {
          if (!candidate.is_positional() && candidate.answers_to_long(name)) {
            arg = &candidate;
            break;
          }
        }
        // Declared arguments were searched first, so a command may define its own --help. The page
        // is returned at once, before finish, so missing arguments do not stand in its way; an
        // error in an earlier word does.
        if (!arg && !attached && name == "help" && command.has_auto_help_long()) {
          return help(command, path, HelpDetail::Long);
        }
        if (!arg && !attached && root && name == "version" && command.has_auto_version_long()) {
          return Outcome{OutcomeKind::Version, render_version(command), OutputStream::Stdout, 0};
        }
        if (!arg) return fail(unknown_option(chain, "--" + name, name, std::nullopt));
        std::vector<std::string> raw;
        if (!arg->takes_value()) {
          if (attached) {
            return fail(Failure{OutcomeKind::UnexpectedValue,
                                in_quotes("--" + name) + " takes no value, but " + in_quotes(*attached) +
                                    " was given"});
          }
        } else if (auto failure = take_values(*arg, words, i, attached, raw)) {
          return fail(*failure);
        }
        if (auto failure = record(level, *arg, raw)) return fail(*failure);
        continue;
      }
      if (!only_positionals && option_like(word)) {
        // Walks through a cluster of short options: "-ab" records two flags. A letter that takes a
        // value claims the rest of the word, so with a flag v and an option n, "-vn5" and "-vn=5"
        // both give n the value "5".
        for (std::size_t j = 1; j < word.size(); ++j) {
          const char letter = word[j];
          const Arg* arg = nullptr;
          for (const auto& candidate : command.args()) {
            if (!candidate.is_positional() && candidate.answers_to_short(letter)) {
              arg = &candidate;
              break;
            }
          }
          if (!arg && letter == 'h' && command.has_auto_help_short()) {
            return help(command, path, HelpDetail::Short);
          }
          if (!arg && root && letter == 'V' && command.has_auto_version_short()) {
            return Outcome{OutcomeKind::Version, render_version(command), OutputStream::Stdout, 0};
          }
          if (!arg) {
            return fail(unknown_option(chain, std::string("-") + letter, "", letter));
          }
          std::vector<std::string> raw;
          if (arg->takes_value()) {
            std::optional<std::string> attached;
            if (j + 1 < word.size()) {
              attached = word.substr(word[j + 1] == '=' ? j + 2 : j + 1);
            }
            if (auto failure = take_values(*arg, words, i, attached, raw)) return fail(*failure);
            if (auto failure = record(level, *arg, raw)) return fail(*failure);
            // The rest of the word was the value and must not be read as further letters.
            break;
          }
          if (auto failure = record(level, *arg, raw)) return fail(*failure);
        }
        continue;
      }
      // A subcommand is recognised only before the first positional and before "--"; from then on
      // the same word is plain text. Options may come earlier, with their values already taken.
      if (!only_positionals && !positional_given && !command.subcommands().empty()) {
        if (word == "help" && command.has_help_subcommand()) {
          return help_subcommand(command, path, words, i + 1);
        }
        if (const Command* sub = command.find_subcommand(word)) {
          chain.push_back(sub);
          path.push_back(sub->name());
          // The inner call reads all remaining words, so this level does not resume its loop
          // afterwards and returns in every case.
          ParseResult inner = parse_level(chain, path, words, i + 1);
          // The names must be removed before `fail` can run below, since it prints `path`:
          // otherwise an error of this command would show the subcommand's usage line.
          chain.pop_back();
          path.pop_back();
          // An inner outcome is returned before this level is checked, so the help of a subcommand
          // can be shown even when an argument required here is missing.
          if (std::holds_alternative<Outcome>(inner)) return inner;
          if (auto failure = finish(level)) return fail(*failure);
          level.matches.set_subcommand(sub->name(), std::move(std::get<Matches>(inner)));
          // The member has to be moved explicitly; a plain return would copy it, nested matches
          // included.
          return std::move(level.matches);
        }
      }
      if (next_positional < positionals.size()) {
        const Arg* arg = positionals[next_positional];
        if (auto failure = record(level, *arg, {word})) return fail(*failure);
        positional_given = true;
        if (!arg->is_multiple()) ++next_positional;
        continue;
      }
      // No positional is free for the word. If none was given and the command has subcommands, it
      // was most likely a mistyped command name; otherwise it is one word too many.
      if (!command.subcommands().empty() && !positional_given) {
        std::string message = "unknown command " + in_quotes(word);
        if (auto near = closest_match(word, command_candidates(command))) {
          message += "\n  did you mean " + in_quotes(*near) + "?";
        }
        return fail(Failure{OutcomeKind::InvalidSubcommand, message});
      }
      return fail(Failure{OutcomeKind::UnknownArgument, "unexpected argument " + in_quotes(word)});
    }

    if (auto failure = finish(level)) return fail(*failure);
    // Comes after finish, so conflicts and missing arguments of this command are reported before
    // the missing subcommand.
    if (command.is_subcommand_required() && !command.subcommands().empty()) {
      return Outcome{OutcomeKind::MissingSubcommand,
                     render_help(command, path, HelpDetail::Short, options_.width),
                     OutputStream::Stderr, 2};
    }
    return std::move(level.matches);
  }

  const Command& root_;
  const ParseOptions& options_;
};

}  // namespace

// Builds the error line, the usage line and the hint, each separated by a blank line. With the
// path {"example", "session"} the last line reads "Run 'example session --help' for more
// information."
Outcome usage_error(const Command& command, std::span<const std::string> path, OutcomeKind kind,
                    std::string_view message) {
  std::vector<std::string> names(path.begin(), path.end());
  std::string text = "error: " + std::string(message) + "\n\n" + render_usage(command, path) +
                     "\n\nRun '" + join(names, " ") + " --help' for more information.\n";
  return Outcome{kind, std::move(text), OutputStream::Stderr, 2};
}

ParseResult parse(const Command& root, std::span<const std::string> argv,
                  const ParseOptions& options) {
  return Parser(root, options).run(argv);
}

}  // namespace zelvo_cli::args
