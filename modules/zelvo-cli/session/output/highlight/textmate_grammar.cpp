/*
 * Splits lines of text into tokens with scope paths, following TextMate grammars read from JSON.
 * The registry turns a grammar, on first request, into numbered rules and flattens a rule's nested
 * includes into a list of patterns to try. The tokenizer keeps a stack of open rules from line to
 * line; at each position the earliest match among those patterns and the top frame's end pattern
 * decides whether to emit, push or pop. Lines must therefore be passed in order, with one
 * tokenizer per text. Rules are referred to by index, since they refer to each other in cycles.
 */
#include "zelvo-cli/session/output/highlight/textmate_grammar.hpp"

#include <oniguruma.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "zelvo-cli/session/output/highlight/first_bytes.hpp"
#include "zelvo-common/unicode.hpp"

namespace zelvo_cli::output::highlight {

namespace {

using json = nlohmann::json;

// As the largest size_t it equals no real offset, so a test such as `pos == anchor` is false while
// the anchor is unset.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Step limits of one search: a pattern that backtracks beyond them simply does not match.
constexpr unsigned long kRetryLimitInMatch = 100000;
constexpr unsigned long kRetryLimitInSearch = 1000000;
// Also bounds the recursion of tokenizing inside captures, since each nested run first pushes a
// frame.
constexpr std::size_t kMaxStackDepth = 200;
// Scan steps of one line before the rest of it is left in the current scope.
constexpr std::size_t kMaxStepsPerLine = 100000;
// Resolved end patterns kept for back-references (one per distinct begin text).
constexpr std::size_t kMaxResolvedEnds = 512;

// Runs before the first pattern is compiled; threads that arrive at the same time wait until the
// one initialisation is done.
void ensure_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// One parameter object per thread, made on first use and freed when the thread ends. It is asked
// for after a form has been compiled, so the library is initialised by then.
OnigMatchParam* match_param() {
  struct Holder {
    OnigMatchParam* param = onig_new_match_param();
    Holder() {
      onig_initialize_match_param(param);
      onig_set_retry_limit_in_match_of_match_param(param, kRetryLimitInMatch);
      onig_set_retry_limit_in_search_of_match_param(param, kRetryLimitInSearch);
    }
    ~Holder() { onig_free_match_param(param); }
  };
  thread_local Holder holder;
  return holder.param;
}

// A string being searched; `serial` tells apart every line and capture substring, so that a
// pattern's last result is reused only on the very same string.
struct SearchText {
  const char* data = nullptr;
  std::size_t size = 0;
  // Counted from 1, while a form that has not searched yet holds 0, so a new form is not mistaken
  // for one with a result.
  std::uint64_t serial = 0;
  // Where the bytes of the line occur (the whole line's also for its substrings).
  const ByteOccurrences* occurrences = nullptr;
};

// Byte ranges of a match's groups; an unmatched group is {kNone, kNone}.
using Captures = std::vector<std::pair<std::size_t, std::size_t>>;

// One pattern of a grammar in up to four compiled forms: "\A" and "\G" each live or made
// unmatchable ("\G" is live only where the previous rule of the line ended, "\A" only on the
// first line). Each form keeps its last search, which answers later searches of the same string
// from further on while no earlier match could have been missed.
class Pattern {
 public:
  // Escapes are skipped in pairs, so an escaped backslash followed by a plain A is not taken for
  // "\A". source_ must stay declared before first_, whose initialiser reads it.
  explicit Pattern(std::string source) : source_(std::move(source)), first_(first_bytes(source_)) {
    for (std::size_t i = 0; i + 1 < source_.size(); ++i) {
      if (source_[i] != '\\') continue;
      if (source_[i + 1] == 'A') has_a_ = true;
      if (source_[i + 1] == 'G') has_g_ = true;
      ++i;
    }
  }
  ~Pattern() {
    // The argument 1 frees the region object itself along with its arrays. As a pattern owns these
    // raw handles it cannot be copied, and the registry builds its patterns in place.
    for (auto& form : forms_) {
      if (form.regex != nullptr) onig_free(form.regex);
      if (form.region != nullptr) onig_region_free(form.region, 1);
    }
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The start of the first match at or after `from`, or kNone.
  std::size_t search(const SearchText& text, std::size_t from, bool allow_a, bool allow_g) {
    const bool live_g = has_g_ && allow_g;
    // Bit 0 stands for a live "\A", bit 1 for a live "\G". A pattern that has just "\G" uses form
    // 2 at the anchor and form 0 elsewhere; one with neither uses form 0 throughout.
    Form& form = forms_[(has_a_ && allow_a ? 1 : 0) | (live_g ? 2 : 0)];
    // A search from 3 that found 10 also answers one from 5, as nothing matches between them, but
    // not one from 11. A miss answers all later starts. A live "\G" depends on the start position
    // itself, so that form is searched anew each time.
    if (!live_g && form.serial == text.serial && form.from <= from && (form.found == kNone || form.found >= from)) {
      last_ = &form;
      return form.found;
    }
    if (text.occurrences != nullptr && !text.occurrences->any_at_or_after(first_, from)) {
      // No byte that a match could start with is left in the text.
      form.serial = text.serial;
      // Stored like a real miss, so the check above answers later searches of this text from
      // further on.
      form.from = from;
      form.found = kNone;
      last_ = &form;
      return kNone;
    }
    // Compiling is left until here, so a pattern whose possible first bytes do not occur in the
    // text costs no regex.
    if (!form.compiled) compile(form, has_a_ && allow_a, live_g);
    if (form.regex == nullptr) return kNone;
    const auto* begin = reinterpret_cast<const OnigUChar*>(text.data);
    const auto* end = begin + text.size;
    // The whole text is passed with `from` as the start, so look-behind can see what comes before
    // it and group offsets count from the start of the line.
    const int r = onig_search_with_param(form.regex, begin, end, begin + from, end, form.region, ONIG_OPTION_NONE,
                                         match_param());
    form.serial = text.serial;
    form.from = from;
    // A mismatch and an exceeded retry limit both come back negative and are both kept as a miss,
    // so a costly pattern is not retried further on in the same text.
    form.found = r >= 0 ? static_cast<std::size_t>(r) : kNone;
    last_ = &form;
    return form.found;
  }

  // The groups of the match that the last search returned.
  void captures(Captures& out) const {
    // The form's next search overwrites the region, so callers copy the groups out before
    // tokenizing capture patterns, which may run this same pattern again. Group 0 is the whole
    // match.
    out.clear();
    const OnigRegion* region = last_->region;
    for (int i = 0; i < region->num_regs; ++i) {
      if (region->beg[i] < 0) {
        out.emplace_back(kNone, kNone);
      } else {
        out.emplace_back(static_cast<std::size_t>(region->beg[i]), static_cast<std::size_t>(region->end[i]));
      }
    }
  }

 private:
  struct Form {
    bool compiled = false;
    regex_t* regex = nullptr;
    OnigRegion* region = nullptr;
    std::uint64_t serial = 0;
    std::size_t from = 0;
    std::size_t found = kNone;
  };

  void compile(Form& form, bool live_a, bool live_g) {
    // Set before the attempt, so a source that the engine rejects is tried once and from then on
    // counts as not matching.
    form.compiled = true;
    ensure_oniguruma();
    std::string source;
    source.reserve(source_.size());
    for (std::size_t i = 0; i < source_.size(); ++i) {
      if (source_[i] == '\\' && i + 1 < source_.size()) {
        const char next = source_[i + 1];
        if ((next == 'A' && !live_a) || (next == 'G' && !live_g)) {
          // An empty negative look-ahead fails everywhere, which disables just the branch it
          // stands in: with "\A" not live, `\Afoo|bar` becomes `(?!)foo|bar` and still matches
          // "bar". Without this the engine would accept "\A" at the start of every line, because
          // each line is searched as a string of its own.
          source += "(?!)";
        } else {
          source += source_[i];
          source += next;
        }
        ++i;
        continue;
      }
      source += source_[i];
    }
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(source.data());
    // With this option plain groups keep their numbers even when the pattern also has named
    // groups; the capture lists and back-references rely on those numbers.
    if (onig_new(&form.regex, p, p + source.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                 ONIG_SYNTAX_ONIGURUMA, &info) != ONIG_NORMAL) {
      form.regex = nullptr;
      return;
    }
    form.region = onig_region_new();
  }

  std::string source_;
  FirstBytes first_;
  bool has_a_ = false;
  bool has_g_ = false;
  Form forms_[4];
  const Form* last_ = &forms_[0];
};

// Match, BeginEnd and BeginWhile carry a pattern and end up in scan lists. Container, External and
// Base are replaced by what they include when a list is flattened.
enum class RuleKind : std::uint8_t { Match, BeginEnd, BeginWhile, Container, External, Base };

// A scope name of a rule or capture: fixed, or holding "$1" / "${1:/downcase}" references to the
// match's groups.
struct ScopeName {
  std::string text;
  bool dynamic = false;
  // Interned while parsing, so that a match with a fixed name needs no string work.
  std::vector<ScopeId> fixed;
};

struct Capture {
  ScopeName name;
  ScopeName content_name;
  int patterns_rule = -1;
};

// Filled in one step at the end of parsing, after its index has been given out. Children and
// targets are indexes into the registry's rules, with -1 for none.
struct Rule {
  RuleKind kind = RuleKind::Container;
  ScopeName name;
  ScopeName content_name;
  Pattern* match = nullptr;  // match, or begin
  std::string end_source;    // end, or while
  bool end_has_back_references = false;
  // Null when the source has back-references; each frame then gets a pattern built from its own
  // begin match.
  Pattern* end = nullptr;
  bool apply_end_last = false;
  std::vector<std::optional<Capture>> captures;        // match, or begin
  std::vector<std::optional<Capture>> end_captures;    // end, or while
  std::vector<int> patterns;
  // External includes.
  std::string external_scope;
  // Empty when the include names a whole grammar, as in "source.js" against
  // "source.js#expression".
  std::string external_entry;
  bool external_resolved = false;
  int external_target = -1;
};

// A rule that a frame searches for, with its match or begin pattern.
struct ScanEntry {
  Pattern* pattern = nullptr;
  int rule = -1;
};

struct Grammar {
  std::string scope_name;
  ScopeId scope = 0;
  int root = -1;
  // Entry names to rule indexes, read when another grammar includes "scope#entry".
  std::unordered_map<std::string, int> repository;
};

// Skips escapes in pairs: `\1` counts, but an escaped backslash followed by a 1 does not.
bool has_back_references(std::string_view source) {
  for (std::size_t i = 0; i + 1 < source.size(); ++i) {
    if (source[i] != '\\') continue;
    if (source[i + 1] >= '0' && source[i + 1] <= '9') return true;
    ++i;
  }
  return false;
}

// Makes begin text match literally inside an end pattern: "a.b" becomes `a\.b`, and "**" becomes
// `\*\*`. White space is escaped too, so it keeps its meaning in extended patterns.
std::string escape_for_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("-\\{}*+?|^$.,[]()#").find(c) != std::string_view::npos || c == ' ' || c == '\t' ||
        c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// A group that is missing, unmatched or out of range yields empty text, so a reference to it
// simply disappears.
std::string_view group_text(std::string_view line, const Captures& captures, std::size_t i) {
  if (i >= captures.size() || captures[i].first == kNone || captures[i].first > line.size()) return {};
  const std::size_t end = std::min(captures[i].second, line.size());
  return line.substr(captures[i].first, end - captures[i].first);
}

// "$1" and "${1:/downcase}" / "${1:/upcase}" replaced by the group's text, its leading dots
// dropped.
std::string expand_name(std::string_view name, std::string_view line, const Captures& captures) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    if (name[i] == '$' && i + 1 < name.size()) {
      // With "SELECT" in group 1, "keyword.${1:/downcase}.sql" becomes "keyword.select.sql".
      // `group` stays kNone for a form that is not recognised, and the "$" is then copied like any
      // other character.
      std::size_t j = i + 1;
      std::string_view command;
      std::size_t group = kNone;
      if (name[j] >= '0' && name[j] <= '9') {
        group = 0;
        while (j < name.size() && name[j] >= '0' && name[j] <= '9') group = group * 10 + static_cast<std::size_t>(name[j++] - '0');
      } else if (name[j] == '{') {
        const std::size_t close = name.find('}', j);
        const std::size_t colon = name.find(":/", j);
        // The ":/" must come before the first closing brace, otherwise it belongs to later text
        // and not to this reference.
        if (close != std::string_view::npos && colon != std::string_view::npos && colon < close) {
          std::size_t k = j + 1;
          std::size_t n = 0;
          bool digits = k < colon;
          for (; k < colon; ++k) {
            if (name[k] < '0' || name[k] > '9') digits = false;
            n = n * 10 + static_cast<std::size_t>(name[k] - '0');
          }
          command = name.substr(colon + 2, close - colon - 2);
          if (digits && (command == "downcase" || command == "upcase")) {
            group = n;
            j = close + 1;
          }
        }
      }
      if (group != kNone) {
        std::string value(group_text(line, captures, group));
        std::size_t dots = 0;
        while (dots < value.size() && value[dots] == '.') ++dots;
        // With ".py" in group 1, "source.$1" gives "source.py" and not a name with two dots in a
        // row.
        value.erase(0, dots);
        for (char& c : value) {
          if (command == "downcase" && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          if (command == "upcase" && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        out += value;
        i = j;
        continue;
      }
    }
    out += name[i++];
  }
  return out;
}

}  // namespace

struct GrammarRegistry::Impl {
  Impl(ScopeTable& table, GrammarSource grammar_source) : scopes(table), source(std::move(grammar_source)) {}

  ScopeTable& scopes;
  GrammarSource source;
  // Deques, because appending leaves references to existing elements valid: rules and patterns are
  // held by reference while an External include may load a further grammar and append to both.
  std::deque<Rule> rules;
  std::deque<Pattern> patterns;
  std::unordered_map<std::string, std::unique_ptr<Grammar>> grammars;  // null: missing or broken
  // Keyed by the full include text and shared by all grammars, so the same target gets one rule
  // and is resolved once.
  std::unordered_map<std::string, int> externals;
  // One Base rule serves every grammar; what it stands for is decided by the base root given when
  // a list is flattened.
  int base_rule = -1;
  std::unordered_map<std::uint64_t, std::vector<ScanEntry>> scan_lists;  // (rule, base grammar root)
  std::unordered_map<std::string, std::shared_ptr<Pattern>> resolved_ends;
  std::uint64_t next_serial = 1;

  Grammar* grammar(std::string_view scope_name);
  std::shared_ptr<Pattern> resolved_end(const Rule& rule, std::string_view line, const Captures& captures);
  const std::vector<ScanEntry>& scan_list(int rule, int base_root);

 private:
  using Chain = std::vector<const json*>;
  struct Parse {
    Grammar& grammar;
    // Keyed by the address of the JSON node, so it is valid just while the parsed document lives,
    // which is within parse_grammar.
    std::unordered_map<const json*, int> memo;
  };

  Pattern* pattern(const json& value) {
    if (!value.is_string()) return nullptr;
    return &patterns.emplace_back(value.get<std::string>());
  }

  ScopeName scope_name(const json& rule, const char* key) {
    ScopeName out;
    const auto found = rule.find(key);
    if (found == rule.end() || !found->is_string()) return out;
    out.text = found->get<std::string>();
    // A name with "$" can be built only once the groups of a match are known, so it is left as
    // text here.
    out.dynamic = out.text.find('$') != std::string::npos;
    if (!out.dynamic) {
      std::size_t from = 0;
      while (from < out.text.size()) {
        std::size_t to = out.text.find(' ', from);
        if (to == std::string::npos) to = out.text.size();
        if (to > from) out.fixed.push_back(scopes.intern(std::string_view(out.text).substr(from, to - from)));
        from = to + 1;
      }
    }
    return out;
  }

  std::vector<std::optional<Capture>> captures(Parse& parse, const json& value, const Chain& chain) {
    std::vector<std::optional<Capture>> out;
    const auto add = [&](std::size_t index, const json& capture) {
      if (!capture.is_object() || index > 99) return;
      // Gaps stay empty: a lone capture "3" gives a list of four whose first three entries are
      // unset.
      if (out.size() <= index) out.resize(index + 1);
      Capture c;
      c.name = scope_name(capture, "name");
      c.content_name = scope_name(capture, "contentName");
      // Such a capture is parsed as a rule of its own, and its patterns are later run on just the
      // group's text.
      if (capture.contains("patterns")) c.patterns_rule = rule(parse, capture, chain);
      out[index] = std::move(c);
    };
    if (value.is_object()) {
      for (const auto& [key, capture] : value.items()) {
        std::size_t index = 0;
        // Accepts "0" to "99". For "100" the index reaches 100 and the key is dropped, which also
        // keeps a long number from causing a huge resize.
        bool digits = !key.empty();
        for (char c : key) {
          if (c < '0' || c > '9') digits = false;
          index = index * 10 + static_cast<std::size_t>(c - '0');
          if (index > 99) digits = false;
        }
        if (digits) add(index, capture);
      }
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) add(i, value[i]);
    }
    return out;
  }

  int include(Parse& parse, std::string_view target, const Chain& chain) {
    // The root's index is reserved before any child is parsed, so it can be handed out here
    // although the rule is still empty.
    if (target == "$self") return parse.grammar.root;
    if (target == "$base") {
      if (base_rule < 0) {
        base_rule = static_cast<int>(rules.size());
        rules.emplace_back().kind = RuleKind::Base;
      }
      return base_rule;
    }
    if (target.starts_with('#')) {
      const std::string name(target.substr(1));
      // Searches from the innermost repository outwards, so a rule's own repository hides entries
      // of the same name further out.
      for (std::size_t i = chain.size(); i-- > 0;) {
        const auto found = chain[i]->find(name);
        if (found == chain[i]->end()) continue;
        // The entry is parsed with the repositories visible where it was found, not those of the
        // rule that includes it. The memoised result therefore does not depend on which include
        // comes first.
        return rule(parse, *found, Chain(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(i) + 1));
      }
      return -1;
    }
    const std::string key(target);
    if (auto found = externals.find(key); found != externals.end()) return found->second;
    // Another grammar is only noted here and loaded when a scan list first needs it, so parsing
    // one grammar does not pull in the rest.
    const int id = static_cast<int>(rules.size());
    Rule& external = rules.emplace_back();
    external.kind = RuleKind::External;
    const std::size_t hash = target.find('#');
    external.external_scope = std::string(target.substr(0, hash));
    if (hash != std::string_view::npos) external.external_entry = std::string(target.substr(hash + 1));
    externals.emplace(key, id);
    return id;
  }

  // Returns the index of the node's rule, or -1 when there is nothing to include; callers drop -1
  // from their lists. A node that is just an include gets no rule of its own but yields its
  // target's index.
  int rule(Parse& parse, const json& value, const Chain& outer) {
    if (!value.is_object()) return -1;
    if (auto found = parse.memo.find(&value); found != parse.memo.end()) return found->second;
    const auto match = value.find("match");
    const auto begin = value.find("begin");
    const auto inc = value.find("include");
    if (inc != value.end() && match == value.end() && begin == value.end()) {
      parse.memo[&value] = -1;  // an include of itself resolves to nothing
      const int target = inc->is_string() ? include(parse, inc->get<std::string>(), outer) : -1;
      parse.memo[&value] = target;
      return target;
    }
    const int id = static_cast<int>(rules.size());
    rules.emplace_back();
    // Recorded before the children are parsed, so a rule that contains itself through the
    // repository finds this index instead of recursing without end.
    parse.memo[&value] = id;
    // A copy, so that the rule's own repository is visible to it and its descendants but not to
    // its siblings.
    Chain chain = outer;
    if (const auto repo = value.find("repository"); repo != value.end() && repo->is_object()) chain.push_back(&*repo);

    Rule r;
    r.name = scope_name(value, "name");
    r.content_name = scope_name(value, "contentName");
    if (match != value.end()) {
      r.kind = RuleKind::Match;
      r.match = pattern(*match);
      if (const auto c = value.find("captures"); c != value.end()) r.captures = captures(parse, *c, chain);
    } else if (begin != value.end()) {
      const auto whilst = value.find("while");
      // "while" wins when both it and "end" are present.
      r.kind = whilst != value.end() ? RuleKind::BeginWhile : RuleKind::BeginEnd;
      r.match = pattern(*begin);
      const auto end = whilst != value.end() ? whilst : value.find("end");
      // A begin without an end runs to the end of the text.
      r.end_source = end != value.end() && end->is_string() ? end->get<std::string>() : "\\z(?!)";
      r.end_has_back_references = has_back_references(r.end_source);
      // Without back-references the end is the same for each match of the rule, so all its frames
      // share one pattern and its cached searches.
      if (!r.end_has_back_references) r.end = &patterns.emplace_back(r.end_source);
      // "captures" serves both ends of the rule, but the specific list, where there is one,
      // replaces it entirely and is not merged with it.
      const auto both = value.find("captures");
      const auto begins = value.find("beginCaptures");
      const auto ends = value.find(whilst != value.end() ? "whileCaptures" : "endCaptures");
      if (begins != value.end()) {
        r.captures = captures(parse, *begins, chain);
      } else if (both != value.end()) {
        r.captures = captures(parse, *both, chain);
      }
      if (ends != value.end()) {
        r.end_captures = captures(parse, *ends, chain);
      } else if (both != value.end()) {
        r.end_captures = captures(parse, *both, chain);
      }
      if (const auto last = value.find("applyEndPatternLast"); last != value.end()) {
        r.apply_end_last = (last->is_boolean() && last->get<bool>()) || (last->is_number() && last->get<double>() != 0);
      }
    } else {
      r.kind = RuleKind::Container;
    }
    if (const auto list = value.find("patterns"); list != value.end() && list->is_array()) {
      for (const auto& item : *list) {
        const int child = rule(parse, item, chain);
        if (child >= 0) r.patterns.push_back(child);
      }
    }
    // Until this assignment the slot holds an empty Container, which is all that rules parsed in
    // between could see; they keep just the index.
    rules[static_cast<std::size_t>(id)] = std::move(r);
    return id;
  }

 public:
  std::unique_ptr<Grammar> parse_grammar(std::string_view scope_name, std::string_view text) {
    // The last argument turns exceptions off, so malformed JSON gives a discarded value and then a
    // null grammar.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return nullptr;
    auto grammar = std::make_unique<Grammar>();
    grammar->scope_name = std::string(scope_name);
    grammar->scope = scopes.intern(scope_name);
    Parse parse{*grammar, {}};
    Chain chain;
    if (const auto repo = doc.find("repository"); repo != doc.end() && repo->is_object()) chain.push_back(&*repo);
    // Reserved first for "$self" includes and filled once the top-level patterns are known.
    grammar->root = static_cast<int>(rules.size());
    rules.emplace_back().kind = RuleKind::Container;
    std::vector<int> top;
    if (const auto list = doc.find("patterns"); list != doc.end() && list->is_array()) {
      for (const auto& item : *list) {
        const int child = rule(parse, item, chain);
        if (child >= 0) top.push_back(child);
      }
    }
    rules[static_cast<std::size_t>(grammar->root)].patterns = std::move(top);
    // Every entry now, so that other grammars' "scope#entry" includes need no text any more.
    if (!chain.empty()) {
      for (const auto& [name, entry] : chain.front()->items()) {
        const int id = rule(parse, entry, chain);
        if (id >= 0) grammar->repository.emplace(name, id);
      }
    }
    return grammar;
  }

 private:
  // Appends the patterns reachable from a rule, depth first in grammar order, which later breaks
  // ties between matches at the same position.
  void collect(int id, int base_root, std::vector<ScanEntry>& out, std::unordered_set<int>& visited) {
    if (id < 0) return;
    Rule& r = rules[static_cast<std::size_t>(id)];
    switch (r.kind) {
      case RuleKind::Match:
      case RuleKind::BeginEnd:
      case RuleKind::BeginWhile:
        // A rule included twice is searched once: its first place wins every tie.
        if (r.match != nullptr && visited.insert(id).second) out.push_back(ScanEntry{r.match, id});
        return;
      case RuleKind::Container: {
        // Stops cycles as well as repeats: a container that includes itself contributes nothing
        // the second time.
        if (!visited.insert(id).second) return;
        const std::vector<int> children = r.patterns;
        for (int child : children) collect(child, base_root, out, visited);
        return;
      }
      case RuleKind::Base:
        collect(base_root, base_root, out, visited);
        return;
      case RuleKind::External:
        if (!r.external_resolved) {
          // Set before loading, so a missing grammar or entry is not looked up again. Its target
          // stays -1, for which collect adds nothing.
          r.external_resolved = true;
          const std::string scope = r.external_scope;
          const std::string entry = r.external_entry;
          if (Grammar* g = grammar(scope)) {
            if (entry.empty()) {
              rules[static_cast<std::size_t>(id)].external_target = g->root;
            } else if (auto found = g->repository.find(entry); found != g->repository.end()) {
              rules[static_cast<std::size_t>(id)].external_target = found->second;
            }
          }
        }
        collect(rules[static_cast<std::size_t>(id)].external_target, base_root, out, visited);
        return;
    }
  }

 public:
  // Starts from the rule's children and not the rule itself. For a begin/end rule the list thus
  // holds what may occur inside it, and its own begin appears just when its patterns include it
  // again.
  std::vector<ScanEntry> flatten(int id, int base_root) {
    std::vector<ScanEntry> out;
    std::unordered_set<int> visited;
    for (int child : std::vector<int>(rules[static_cast<std::size_t>(id)].patterns)) {
      collect(child, base_root, out, visited);
    }
    return out;
  }
};

Grammar* GrammarRegistry::Impl::grammar(std::string_view scope_name) {
  // A missing or broken grammar stays in the map as null, so the source is asked once per name.
  const std::string key(scope_name);
  if (auto found = grammars.find(key); found != grammars.end()) return found->second.get();
  grammars.emplace(key, nullptr);  // also breaks include cycles while parsing
  std::unique_ptr<Grammar> parsed;
  if (auto text = source(scope_name)) parsed = parse_grammar(scope_name, *text);
  Grammar* out = parsed.get();
  grammars[key] = std::move(parsed);
  return out;
}

const std::vector<ScanEntry>& GrammarRegistry::Impl::scan_list(int rule, int base_root) {
  // The base root belongs in the key because "$base" makes the same rule flatten differently under
  // different top grammars. Rule 3 under root 1 gives 0x300000001.
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(rule)) << 32) |
                            static_cast<std::uint32_t>(base_root);
  if (auto found = scan_lists.find(key); found != scan_lists.end()) return found->second;
  auto list = flatten(rule, base_root);
  // The returned reference stays valid while further lists are added, since an unordered_map does
  // not move its elements when it grows.
  return scan_lists.emplace(key, std::move(list)).first->second;
}

// Puts the text of the begin match into the end source: `^\1$` with "EOF" in group 1 becomes
// `^EOF$`. The map is keyed by the result, so equal ends share one pattern, whichever rule they
// come from.
std::shared_ptr<Pattern> GrammarRegistry::Impl::resolved_end(const Rule& rule, std::string_view line,
                                                             const Captures& captures) {
  std::string source;
  const std::string& end = rule.end_source;
  for (std::size_t i = 0; i < end.size(); ++i) {
    if (end[i] == '\\' && i + 1 < end.size()) {
      if (end[i + 1] >= '0' && end[i + 1] <= '9') {
        std::size_t group = 0;
        std::size_t j = i + 1;
        while (j < end.size() && end[j] >= '0' && end[j] <= '9') group = group * 10 + static_cast<std::size_t>(end[j++] - '0');
        source += escape_for_pattern(group_text(line, captures, group));
        // Every digit was consumed, so `\12` means group 12; the loop's increment then moves past
        // the last one.
        i = j - 1;
        continue;
      }
      source += end[i];
      source += end[++i];
      continue;
    }
    source += end[i];
  }
  if (auto found = resolved_ends.find(source); found != resolved_ends.end()) return found->second;
  if (resolved_ends.size() >= kMaxResolvedEnds) resolved_ends.clear();  // held frames keep theirs alive
  auto pattern = std::make_shared<Pattern>(source);
  resolved_ends.emplace(std::move(source), pattern);
  return pattern;
}

GrammarRegistry::GrammarRegistry(ScopeTable& scopes, GrammarSource source)
    : impl_(std::make_unique<Impl>(scopes, std::move(source))) {}

// Defined where Impl is complete, as unique_ptr needs that to delete it.
GrammarRegistry::~GrammarRegistry() = default;

// Loads and parses the grammar when it was not asked for before.
bool GrammarRegistry::has_grammar(std::string_view scope_name) { return impl_->grammar(scope_name) != nullptr; }

ScopeTable& GrammarRegistry::scopes() { return impl_->scopes; }

namespace {

// One open rule. name_path covers the text of its begin and end matches as well, content_path what
// lies between them. The positions are offsets in the current line and are cleared at the start of
// the next.
struct Frame {
  int rule = -1;
  PathId name_path = kEmptyPath;
  PathId content_path = kEmptyPath;
  // Where the scan stood when the rule was pushed; a rule left or entered again at the same
  // position has made no progress.
  std::size_t enter_pos = kNone;
  // The anchor in force before the push, restored on the pop so that "\G" means again what it
  // meant outside.
  std::size_t anchor_pos = kNone;
  bool begin_captured_eol = false;
  Pattern* end = nullptr;
  // Keeps a resolved end alive after the registry's map is cleared; `end` then points into it.
  std::shared_ptr<Pattern> owned_end;
};

// Tokens follow each other without gaps: each starts where the last one ended, and a range that
// ends no further is ignored. From 0, ends 4 for path a, 4 for b and 9 for c give a at 0 and c at
// 4.
struct Producer {
  std::vector<Token>& tokens;
  std::size_t last_end = 0;
  void produce(PathId path, std::size_t end) {
    if (end <= last_end) return;
    tokens.push_back(Token{last_end, path});
    last_end = end;
  }
};

}  // namespace

struct LineTokenizer::State {
  GrammarRegistry::Impl* registry = nullptr;
  int base_root = -1;
  // Holds at least the frame pushed by the constructor; each pop leaves that one in place.
  std::vector<Frame> stack;
  bool first_line = true;
  Captures captures;
  std::string line;
  // Counted across nested capture runs too, so these cannot multiply the limit.
  std::size_t steps = 0;

  PathId push_name(PathId parent, const ScopeName& name, std::string_view text, const Captures& groups) {
    if (!name.dynamic) {
      PathId path = parent;
      for (ScopeId scope : name.fixed) path = registry->scopes.push(path, scope);
      return path;
    }
    // The expanded text is split at spaces, so a group that contains one adds more than one scope.
    return registry->scopes.push_names(parent, expand_name(name.text, text, groups));
  }

  // Emits the tokens of one match. `local` is a stack of the groups still open: with group 1 at 0
  // to 8 and group 2 at 4 to 7, group 1's path covers 0 to 4, group 2's, built on it, 4 to 7, and
  // group 1's again 7 to 8.
  void handle_captures(const std::vector<std::optional<Capture>>& rules, const SearchText& text, bool first,
                       PathId base, const Captures& groups, Producer& out) {
    if (rules.empty()) return;
    struct Local {
      PathId path;
      std::size_t end;
    };
    std::vector<Local> local;
    const std::string_view whole(text.data, text.size);
    const std::size_t count = std::min(rules.size(), groups.size());
    const std::size_t max_end = groups[0].second;
    for (std::size_t i = 0; i < count; ++i) {
      if (!rules[i]) continue;
      const auto [start, end] = groups[i];
      if (start == kNone || end <= start) continue;
      // A group set inside a look-ahead can lie beyond the match; its text belongs to whatever
      // matches there later.
      if (start > max_end) break;
      while (!local.empty() && local.back().end <= start) {
        out.produce(local.back().path, local.back().end);
        local.pop_back();
      }
      out.produce(local.empty() ? base : local.back().path, start);
      const Capture& capture = *rules[i];
      if (capture.patterns_rule >= 0) {
        const PathId name_path = push_name(base, capture.name, whole, groups);
        const PathId content_path = push_name(name_path, capture.content_name, whole, groups);
        if (stack.size() >= kMaxStackDepth) continue;
        const std::size_t floor = stack.size();
        stack.push_back(Frame{capture.patterns_rule, name_path, content_path, start, kNone, false, nullptr, nullptr});
        // The same start but a shorter end: offsets stay relative to the line and look-behind
        // still works. The new serial is needed because "$" or a look-ahead can give other results
        // at the earlier end. The line's byte occurrences may include bytes past it, which costs a
        // search but misses no match.
        const SearchText sub{text.data, std::min(end, text.size), registry->next_serial++, text.occurrences};
        tokenize_string(sub, first && start == 0, start, false, floor, out);
        // Rules still open at the end of the group are dropped, so they cannot leak into the text
        // after it.
        stack.resize(floor);
        continue;
      }
      if (!capture.name.text.empty()) {
        const PathId parent = local.empty() ? base : local.back().path;
        local.push_back(Local{push_name(parent, capture.name, whole, groups), end});
      }
    }
    while (!local.empty()) {
      out.produce(local.back().path, local.back().end);
      local.pop_back();
    }
  }

  // The begin/while frames' conditions at a line start, outermost first; a failed one pops its
  // frame and every frame above it.
  void check_while(const SearchText& text, bool& first, std::size_t& pos, std::size_t& anchor, Producer& out) {
    std::vector<std::size_t> frames;
    // Index 0 is the bottom frame, which was not opened by a begin pattern.
    for (std::size_t i = 1; i < stack.size(); ++i) {
      if (registry->rules[static_cast<std::size_t>(stack[i].rule)].kind == RuleKind::BeginWhile) frames.push_back(i);
    }
    Captures groups;
    for (std::size_t index : frames) {
      // Copies: capture patterns may grow the stack.
      Pattern* condition = stack[index].end;
      const PathId content_path = stack[index].content_path;
      const Rule& rule = registry->rules[static_cast<std::size_t>(stack[index].rule)];
      // The condition may match further on in the line; the text before it then gets the content
      // path.
      const std::size_t found = condition != nullptr ? condition->search(text, pos, first, pos == anchor) : kNone;
      if (found == kNone) {
        // The frames above go too, whatever their own conditions would say, as they were opened
        // inside this one.
        stack.resize(index);
        return;
      }
      condition->captures(groups);
      out.produce(content_path, groups[0].first);
      handle_captures(rule.end_captures, text, first, content_path, groups, out);
      out.produce(content_path, groups[0].second);
      anchor = groups[0].second;
      if (groups[0].second > pos) {
        // What a condition matched is consumed. If two nested frames each match "> ", then on "> >
        // x" the outer moves pos to 2, the inner is tested from there, and scanning starts at 4.
        pos = groups[0].second;
        first = false;
      }
    }
  }

  // Scans from pos to the end of the text, acting on the earliest match in each round. Frames
  // below `floor` belong to the caller. Nested runs skip the while conditions, which are tested
  // once per line.
  void tokenize_string(const SearchText& text, bool first, std::size_t pos, bool while_check, std::size_t floor,
                       Producer& out) {
    const std::size_t length = text.size;
    std::size_t anchor = kNone;
    if (while_check) {
      // When the begin match took in the line's newline, the content starts here, so "\G" is live
      // at offset 0.
      anchor = stack.back().begin_captured_eol ? 0 : kNone;
      check_while(text, first, pos, anchor, out);
    }
    Captures groups;
    const std::string_view whole(text.data, text.size);
    while (true) {
      if (++steps > kMaxStepsPerLine) {
        out.produce(stack.back().content_path, length);
        return;
      }
      Frame& top = stack.back();
      const Rule& top_rule = registry->rules[static_cast<std::size_t>(top.rule)];
      const auto& list = registry->scan_list(top.rule, base_root);
      const bool allow_g = pos == anchor;
      const bool has_end = top_rule.kind == RuleKind::BeginEnd && top.end != nullptr;
      std::size_t best = kNone;
      Pattern* best_pattern = nullptr;
      int best_rule = -1;  // -1: the frame's end
      const auto consider = [&](Pattern* pattern, int rule) {
        // Nothing can start before pos, so once a match there is found the remaining patterns need
        // no search.
        if (best == pos) return;
        const std::size_t found = pattern->search(text, pos, first, allow_g);
        // The strict comparison lets the pattern considered first win a tie: with the end and a
        // child both at 5, the end wins unless applyEndPatternLast moves it behind the children.
        if (found != kNone && (best == kNone || found < best)) {
          best = found;
          best_pattern = pattern;
          best_rule = rule;
        }
      };
      if (has_end && !top_rule.apply_end_last) consider(top.end, -1);
      for (const ScanEntry& entry : list) consider(entry.pattern, entry.rule);
      if (has_end && top_rule.apply_end_last) consider(top.end, -1);
      if (best_pattern == nullptr) {
        // The frame stays on the stack, so its rule goes on in the next line.
        out.produce(top.content_path, length);
        return;
      }
      best_pattern->captures(groups);
      const std::size_t match_start = groups[0].first;
      const std::size_t match_end = groups[0].second;
      const bool advanced = match_end > pos;

      if (best_rule < 0) {
        // Copies: capture patterns may grow the stack.
        const PathId name_path = top.name_path;
        // Text before the end match is still content; the end match itself gets the name path
        // without the content name.
        out.produce(top.content_path, match_start);
        handle_captures(top_rule.end_captures, text, first, name_path, groups, out);
        out.produce(name_path, match_end);
        Frame popped = std::move(stack.back());
        stack.pop_back();
        anchor = popped.anchor_pos;
        if (!advanced && popped.enter_pos == pos) {
          // Pushed and popped without advancing: stay in the rule for the rest of the line.
          stack.push_back(std::move(popped));
          out.produce(stack.back().content_path, length);
          return;
        }
      } else {
        const Rule& rule = registry->rules[static_cast<std::size_t>(best_rule)];
        const PathId before = top.content_path;
        out.produce(before, match_start);
        const PathId name_path = push_name(before, rule.name, whole, groups);
        if (rule.kind == RuleKind::Match) {
          handle_captures(rule.captures, text, first, name_path, groups, out);
          out.produce(name_path, match_end);
          if (!advanced) {
            // Neither advancing nor pushing: leave the rest of the line in the enclosing scope.
            if (stack.size() > floor + 1) stack.pop_back();
            // Without this return the same empty match would be found again at the same position.
            out.produce(stack.back().content_path, length);
            return;
          }
        } else {
          if (stack.size() >= kMaxStackDepth) {
            out.produce(before, length);
            return;
          }
          // Starts with the name path as content, since contentName does not cover the begin
          // match; the real content path is set after the captures. `length` counts the added
          // newline, so begin_captured_eol is set when the match took it in.
          Frame frame{best_rule, name_path, name_path, pos, anchor, match_end == length, nullptr, nullptr};
          if (rule.end_has_back_references) {
            frame.owned_end = registry->resolved_end(rule, whole, groups);
            frame.end = frame.owned_end.get();
          } else {
            frame.end = rule.end;
          }
          // Whether this rule was entered at this position already (a loop without progress).
          bool repeated = false;
          // Looks just at the topmost frames entered at this position, as one entered earlier
          // shows that the scan has moved on since.
          for (std::size_t i = stack.size(); i-- > 0 && stack[i].enter_pos == pos;) {
            if (stack[i].rule == best_rule) {
              repeated = true;
              break;
            }
          }
          stack.push_back(std::move(frame));
          handle_captures(rule.captures, text, first, name_path, groups, out);
          out.produce(name_path, match_end);
          // Makes "\G" live right behind the begin match for the new rule's patterns and its end.
          anchor = match_end;
          stack.back().content_path = push_name(name_path, rule.content_name, whole, groups);
          // An empty begin match, such as a look-ahead, is fine once, as the new frame brings
          // other patterns; the same rule again at the same place would loop.
          if (!advanced && repeated) {
            stack.pop_back();
            out.produce(stack.back().content_path, length);
            return;
          }
        }
      }
      // After an empty match pos and `first` stay as they are, and the next round differs through
      // the changed stack.
      if (match_end > pos) {
        pos = match_end;
        first = false;
      }
    }
  }
};

LineTokenizer::LineTokenizer(GrammarRegistry& registry, std::string_view scope_name, PathId base)
    : registry_(registry), state_(std::make_unique<State>()) {
  auto& impl = *registry.impl_;
  state_->registry = &impl;
  Grammar* grammar = impl.grammar(scope_name);
  const PathId root_path = impl.scopes.push(base, impl.scopes.intern(scope_name));
  if (grammar == nullptr) {
    // A placeholder with no rule. tokenize_line reads just its content path, which leaves the text
    // in the base scope.
    state_->stack.push_back(Frame{-1, base, base, kNone, kNone, false, nullptr, nullptr});
    return;
  }
  state_->base_root = grammar->root;
  state_->stack.push_back(Frame{grammar->root, root_path, root_path, kNone, kNone, false, nullptr, nullptr});
}

LineTokenizer::~LineTokenizer() = default;

bool LineTokenizer::has_grammar() const { return state_->base_root >= 0; }

void LineTokenizer::tokenize_line(std::string_view line, std::vector<Token>& tokens) {
  tokens.clear();
  State& s = *state_;
  // Such a line becomes one token in the innermost open scope. The stack is left alone, so the
  // following line continues from the same state.
  if (!has_grammar() || line.size() > kMaxLineLength) {
    if (!line.empty()) tokens.push_back(Token{0, s.stack.back().content_path});
    s.first_line = false;
    return;
  }
  // The engine searches UTF-8; bytes that are not get a stand-in of the same length.
  s.line.assign(line);
  for (std::size_t at = 0; at < s.line.size();) {
    const std::size_t valid = zelvo_common::utf8_valid_prefix(std::string_view(s.line).substr(at));
    at += valid;
    // Replacing byte for byte keeps the token offsets valid for the caller's line: with a bad byte
    // at 3, that byte becomes "?" and checking resumes at 4.
    if (at < s.line.size()) s.line[at++] = '?';
  }
  // Lets patterns match the line's end. Tokens that start at this newline, offset 2 for "ab", are
  // removed at the end, so an empty line gives none.
  s.line += '\n';
  // Offsets left from the previous line could equal a position in this one and be taken for a loop
  // or an anchor.
  for (auto& frame : s.stack) {
    frame.enter_pos = kNone;
    frame.anchor_pos = kNone;
  }
  s.steps = 0;
  Producer out{tokens};
  const ByteOccurrences occurrences(s.line);
  const SearchText text{s.line.data(), s.line.size(), s.registry->next_serial++, &occurrences};
  s.tokenize_string(text, s.first_line, 0, true, 0, out);
  s.first_line = false;
  while (!tokens.empty() && tokens.back().begin >= line.size()) tokens.pop_back();
}

}  // namespace zelvo_cli::output::highlight
