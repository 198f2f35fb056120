#pragma once

// A compact engine for TextMate grammars (the JSON form): match rules, begin/end and begin/while
// rules with their captures (also captures re-tokenized by patterns of their own), contentName,
// includes of "#repository" entries, "$self", "$base" and other grammars' scopes (whole or
// "scope#entry"), and back-references to the begin match in end and while patterns. Patterns are
// Oniguruma expressions, compiled the first time a line needs them.
//
// Not supported: injections (a grammar's "injections" and "injectionSelector" are ignored).
//
// Hostile text cannot make the engine loop or run away: every search has a step limit, a rule
// that matches without advancing ends the line's tokenizing in the current scope, invalid UTF-8
// is searched as "?" bytes, and over-long lines are one token.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-cli/session/output/highlight/scope_table.hpp"

namespace zelvo_cli::output::highlight {

// A grammar's JSON text by its scope name ("source.python"), or nothing when there is none. The
// text must stay valid while the registry lives.
using GrammarSource = std::function<std::optional<std::string_view>(std::string_view scope_name)>;

// One token of a line: it starts at `begin` and reaches to the next token's begin (the last one to
// the end of the line).
struct Token {
  std::size_t begin = 0;
  PathId path = kEmptyPath;
};

// The grammars of one thread, each parsed the first time it is asked for.
class GrammarRegistry {
 public:
  GrammarRegistry(ScopeTable& scopes, GrammarSource source);
  ~GrammarRegistry();
  GrammarRegistry(const GrammarRegistry&) = delete;
  GrammarRegistry& operator=(const GrammarRegistry&) = delete;

  // Whether the scope's grammar exists and parses.
  bool has_grammar(std::string_view scope_name);

  ScopeTable& scopes();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend class LineTokenizer;
};

// Tokenizes the consecutive lines of one text (a fenced code block) in one grammar; the state at
// the end of a line carries over to the next.
class LineTokenizer {
 public:
  // Every token's path starts with `base` followed by the grammar's scope name. A scope without a
  // grammar gives a tokenizer whose lines are one token of `base`.
  LineTokenizer(GrammarRegistry& registry, std::string_view scope_name, PathId base);
  ~LineTokenizer();
  LineTokenizer(const LineTokenizer&) = delete;
  LineTokenizer& operator=(const LineTokenizer&) = delete;

  bool has_grammar() const;

  // Lines longer than this are not tokenized: each is one token in the scope it starts in.
  static constexpr std::size_t kMaxLineLength = 20000;

  // One line without its line feed; `tokens` is replaced by the line's tokens, the first at 0 (none
  // for an empty line).
  void tokenize_line(std::string_view line, std::vector<Token>& tokens);

  struct State;

 private:
  GrammarRegistry& registry_;
  std::unique_ptr<State> state_;
};

}  // namespace zelvo_cli::output::highlight
