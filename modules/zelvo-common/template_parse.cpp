/*
 * Turns template source into a tree of nodes in two passes. The lexer cuts the source into text
 * and tag tokens, applies the whitespace rules and closes the list with an End token. The parser
 * walks that list by recursive descent, with one method per precedence level calling the next
 * tighter one. Its first error is stored, and from then on the current token reads as the end, so
 * the methods unwind without testing every call. Filter and test names are resolved here, and the
 * nesting limit is applied to both recursion and tree height.
 */
#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "zelvo-common/template_tree.hpp"

namespace zelvo_common::template_detail {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Writes one code point as one to four bytes, with six bits in each continuation byte. 0xE9 takes
// the second branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---------------------------------------------------------------------------------------------
// Tokens

enum class Tok : std::uint8_t { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Integer, Float, Operator, End };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // Text and String: the (unescaped) text; others: as written
  std::size_t line = 0;
};

// Names a token for error messages. Delimiter tokens carry no text and need fixed wording; names,
// numbers and operators are quoted as written.
std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::End: return "end of template";
    case Tok::VarEnd: return "'}}'";
    case Tok::BlockEnd: return "'%}'";
    case Tok::VarBegin: return "'{{'";
    case Tok::BlockBegin: return "'{%'";
    case Tok::String: return "a string";
    case Tok::Text: return "text";
    default: return "'" + t.text + "'";
  }
}

TemplateError syntax_error(std::size_t line, std::string detail) {
  return TemplateError{TemplateError::Kind::Syntax, line, std::move(detail)};
}

class Lexer {
 public:
  Lexer(std::string_view source, const TemplateOptions& options) : s_(source), opt_(options) {
    if (!opt_.keep_trailing_newline) {
      // The two-byte line break is tested first, since removing just the "\n" would leave a stray
      // "\r" at the end of the text.
      if (s_.ends_with("\r\n")) {
        s_.remove_suffix(2);
      } else if (s_.ends_with('\n')) {
        s_.remove_suffix(1);
      }
    }
  }

  // Each turn emits the text before the next tag and then the tag itself. The two flags carry the
  // whitespace effect of one tag's end over to the text that follows it.
  std::expected<std::vector<Token>, TemplateError> run() {
    bool strip_next = false;  // a "-" closed the previous tag
    bool trim_next = false;   // trim_blocks applies to the text after the previous tag
    std::size_t pos = 0;
    while (true) {
      std::size_t open = find_tag(pos);
      std::size_t b = pos;
      // The text piece is the range from b to e, which the rules below shrink from both sides
      // without letting b pass e.
      std::size_t e = open == std::string_view::npos ? s_.size() : open;
      // A "-" removes all whitespace, line breaks included, so it takes precedence over
      // trim_blocks, which removes one line break at most.
      if (strip_next) {
        while (b < e && is_space(s_[b])) ++b;
      } else if (trim_next) {
        if (e - b >= 2 && s_[b] == '\r' && s_[b + 1] == '\n') {
          b += 2;
        } else if (b < e && s_[b] == '\n') {
          ++b;
        }
      }
      char kind = open == std::string_view::npos ? '\0' : s_[open + 1];
      char mark = open != std::string_view::npos && open + 2 < s_.size() ? s_[open + 2] : '\0';
      if (mark == '-') {  // strips the text before any tag
        while (e > b && is_space(s_[e - 1])) --e;
      } else if (opt_.lstrip_blocks && (kind == '%' || kind == '#') && mark != '+') {
        std::size_t k = e;
        while (k > b && (s_[k - 1] == ' ' || s_[k - 1] == '\t')) --k;
        // The blanks go when they reach back to a line start. In "a\n  {% if x %}" e moves from 4
        // to 2; in "}}  {% if x %}" the character before them is "}", so they stay.
        if (k == 0 || s_[k - 1] == '\n') e = k;
      }
      // Text that was stripped to nothing produces no token.
      if (e > b) push(Tok::Text, std::string(s_.substr(b, e - b)), line_at(b));
      if (open == std::string_view::npos) break;

      std::size_t tag_line = line_at(open);
      // A "-" is taken as a mark in every tag, so "{{-1}}" outputs 1. A "+" is skipped in blocks
      // and comments but left in "{{+1}}", where it is a unary plus.
      std::size_t p = open + 2 + (mark == '-' || (mark == '+' && kind != '{') ? 1 : 0);
      if (kind == '#') {
        std::size_t close = s_.find("#}", p);
        if (close == std::string_view::npos) return std::unexpected(syntax_error(tag_line, "unclosed comment, expected '#}'"));
        // The test close > p keeps the opening dash from being counted again: in "{#-#}" both p
        // and close are 3, so the text after the comment is not stripped.
        strip_next = close > p && s_[close - 1] == '-';
        trim_next = !strip_next && opt_.trim_blocks;
        pos = close + 2;
        continue;
      }
      bool is_block = kind == '%';
      push(is_block ? Tok::BlockBegin : Tok::VarBegin, "", tag_line);
      auto closed = tag_tokens(p, is_block ? "%}" : "}}", tag_line);
      if (!closed) return std::unexpected(closed.error());
      auto [after, close_mark] = *closed;
      push(is_block ? Tok::BlockEnd : Tok::VarEnd, "", line_at(after - 1));
      strip_next = close_mark == '-';
      // Variable tags do not trim, and a "+" before "%}" turns trimming off for that one tag.
      trim_next = is_block && close_mark == '\0' && opt_.trim_blocks;
      pos = after;
    }
    push(Tok::End, "", line_at(s_.size()));
    return std::move(tokens_);
  }

 private:
  std::size_t find_tag(std::size_t from) const {
    // A single "{" in ordinary text is passed over; it opens a tag when "{", "%" or "#" follows.
    for (std::size_t i = s_.find('{', from); i != std::string_view::npos; i = s_.find('{', i + 1)) {
      if (i + 1 < s_.size() && (s_[i + 1] == '{' || s_[i + 1] == '%' || s_[i + 1] == '#')) return i;
    }
    return std::string_view::npos;
  }

  // Line numbers are asked for in increasing order, so counting can resume where it stopped.
  std::size_t line_at(std::size_t offset) {
    // Counts the breaks before offset, so a line break at offset itself still belongs to the line
    // it ends.
    for (; counted_ < offset && counted_ < s_.size(); ++counted_) {
      if (s_[counted_] == '\n') ++line_;
    }
    return line_;
  }

  void push(Tok kind, std::string text, std::size_t line) { tokens_.push_back(Token{kind, std::move(text), line}); }

  // Tokenizes a tag's contents from p up to its closing delimiter. Returns the offset after the
  // delimiter and the whitespace mark in front of it ('-', '+' or none).
  std::expected<std::pair<std::size_t, char>, TemplateError> tag_tokens(std::size_t p, std::string_view closer,
                                                                        std::size_t tag_line) {
    // A stack of the closing brackets still owed. The tag's own delimiter is looked for when the
    // stack is empty, so the "}}" that ends two nested mappings in "{{ {'a': {'b': 1}} }}" does
    // not end the tag.
    std::vector<char> brackets;
    while (true) {
      while (p < s_.size() && is_space(s_[p])) ++p;
      if (p >= s_.size()) {
        return std::unexpected(
            syntax_error(tag_line, "unexpected end of template, expected '" + std::string(closer) + "'"));
      }
      char c = s_[p];
      if (brackets.empty()) {
        // The mark must directly touch the delimiter; otherwise the sign is tokenized as an
        // operator. "+" counts as a mark before "%}" but not before "}}".
        if ((c == '-' || (c == '+' && closer == "%}")) && s_.substr(p + 1, 2) == closer) return std::pair{p + 3, c};
        if (s_.substr(p, 2) == closer) return std::pair{p + 2, '\0'};
      }
      std::size_t line = line_at(p);
      if (is_name_start(c)) {
        std::size_t q = p;
        while (q < s_.size() && is_name_char(s_[q])) ++q;
        // Keywords become Name tokens as well; the parser tells them apart by position.
        push(Tok::Name, std::string(s_.substr(p, q - p)), line);
        p = q;
      } else if (is_digit(c)) {
        std::size_t q = p;
        while (q < s_.size() && is_digit(s_[q])) ++q;
        bool is_float = false;
        // The dot joins the number when a digit follows it. "1.5" is one Float, while "1.x" gives
        // the Integer 1, a dot and a name.
        if (q + 1 < s_.size() && s_[q] == '.' && is_digit(s_[q + 1])) {
          is_float = true;
          for (++q; q < s_.size() && is_digit(s_[q]);) ++q;
        }
        if (q < s_.size() && (s_[q] == 'e' || s_[q] == 'E')) {
          std::size_t r = q + 1;
          if (r < s_.size() && (s_[r] == '+' || s_[r] == '-')) ++r;
          // An exponent needs at least one digit. Without it q has not moved, so "2em" becomes the
          // Integer 2 followed by the name em.
          if (r < s_.size() && is_digit(s_[r])) {
            is_float = true;
            for (q = r; q < s_.size() && is_digit(s_[q]);) ++q;
          }
        }
        push(is_float ? Tok::Float : Tok::Integer, std::string(s_.substr(p, q - p)), line);
        p = q;
      } else if (c == '\'' || c == '"') {
        auto str = string_literal(p);
        if (!str) return std::unexpected(str.error());
        push(Tok::String, std::move(str->first), line);
        p = str->second;
      } else {
        static constexpr std::array<std::string_view, 5> kTwo = {"==", "!=", "<=", ">=", "//"};
        // Two-character operators are tried first, or "<=" would be split into "<" and "=".
        std::string_view two = s_.substr(p, 2);
        if (std::find(kTwo.begin(), kTwo.end(), two) != kTwo.end()) {
          push(Tok::Operator, std::string(two), line);
          p += 2;
          continue;
        }
        // A lone "!" is missing from this set and is refused, while a lone "=" is let through for
        // set tags and keyword arguments.
        if (std::string_view("+-*/%~|.,:()[]{}<>=").find(c) == std::string_view::npos) {
          return std::unexpected(syntax_error(line, std::string("unexpected character '") + c + "'"));
        }
        if (c == '(' || c == '[' || c == '{') {
          brackets.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
        } else if (c == ')' || c == ']' || c == '}') {
          // The bracket must match the innermost open one, so "(]" fails here, before the parser
          // sees it.
          if (brackets.empty() || brackets.back() != c) {
            return std::unexpected(syntax_error(line, std::string("unexpected '") + c + "'"));
          }
          brackets.pop_back();
        }
        push(Tok::Operator, std::string(1, c), line);
        ++p;
      }
    }
  }

  // Reads the literal that opens at p and returns its unescaped text with the offset just after
  // the closing quote. Line breaks inside the quotes are ordinary characters.
  std::expected<std::pair<std::string, std::size_t>, TemplateError> string_literal(std::size_t p) {
    std::size_t line = line_at(p);
    char quote = s_[p++];
    std::string out;
    while (p < s_.size() && s_[p] != quote) {
      char c = s_[p++];
      // A backslash that is the last character of the source is added as it is, and the missing
      // quote is reported after the loop.
      if (c != '\\' || p >= s_.size()) {
        out += c;
        continue;
      }
      char e = s_[p++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case '\\': case '\'': case '"': out += e; break;
        case 'u': {
          std::uint32_t cp = 0;
          std::size_t k = 0;
          for (; k < 4 && p + k < s_.size(); ++k) {
            char h = s_[p + k];
            int d = is_digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (d < 0) break;
            cp = cp * 16 + static_cast<std::uint32_t>(d);
          }
          // Exactly four hex digits are required. A shorter run, or one cut off by the end of the
          // source, is an error and not an unknown escape.
          if (k != 4) return std::unexpected(syntax_error(line, "invalid \\u escape in string"));
          append_utf8(out, cp);
          p += 4;
          break;
        }
        default:  // unknown escapes stay as written
          out += '\\';
          out += e;
      }
    }
    if (p >= s_.size()) return std::unexpected(syntax_error(line, "unterminated string"));
    return std::pair{std::move(out), p + 1};
  }

  std::string_view s_;
  const TemplateOptions& opt_;
  std::vector<Token> tokens_;
  std::size_t counted_ = 0;
  std::size_t line_ = 1;
};

// ---------------------------------------------------------------------------------------------
// Parser

class Parser {
 public:
  Parser(std::vector<Token> tokens, const TemplateOptions& options) : toks_(std::move(tokens)), opt_(options) {}

  std::expected<std::vector<Node>, TemplateError> run() {
    // The top level has no end tags and no open block, so this call stops at End or at an error.
    // The nodes built before an error are dropped.
    auto body = parse_body({}, nullptr);
    if (error_) return std::unexpected(*error_);
    return body;
  }

 private:
  // The block being parsed, kept for error messages that say what is left open and where. The
  // views point at string literals, so they outlive the parse.
  struct OpenBlock {
    std::string_view name;
    std::string_view end;
    std::size_t line;
  };

  // ---- tokens
  const Token& peek(std::size_t ahead = 0) const {
    // After an error every position reads as End, so the optional parts in the callers no longer
    // match and nothing more is consumed.
    if (error_) return end_;
    // Looking past the last token gives that token again. The lexer ends its list with End, so the
    // list is not empty and the subtraction cannot wrap.
    std::size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  // Returns a copy, so the caller can keep the token while it moves on. The position stays put on
  // the final End and after an error.
  Token next() {
    Token t = peek();
    if (!error_ && pos_ < toks_.size() - 1) ++pos_;
    return t;
  }
  bool at(Tok kind, std::string_view text = {}) const {
    const Token& t = peek();
    // An empty text matches a token of this kind whatever it says.
    return t.kind == kind && (text.empty() || t.text == text);
  }
  bool at_name(std::string_view name) const { return at(Tok::Name, name); }
  bool at_op(std::string_view op) const { return at(Tok::Operator, op); }
  bool accept_op(std::string_view op) {
    if (!at_op(op)) return false;
    next();
    return true;
  }
  bool accept_name(std::string_view name) {
    if (!at_name(name)) return false;
    next();
    return true;
  }
  void fail(std::size_t line, std::string detail) {
    // The first error is kept; later ones are usually its consequences.
    if (!error_) error_ = syntax_error(line, std::move(detail));
  }
  void expect(Tok kind, std::string_view text, std::string_view what) {
    if (at(kind, text)) {
      next();
      return;
    }
    fail(peek().line, "expected " + std::string(what) + ", found " + describe(peek()));
  }
  void expect_op(std::string_view op) { expect(Tok::Operator, op, "'" + std::string(op) + "'"); }
  void expect_block_end() { expect(Tok::BlockEnd, {}, "'%}'"); }

  // A guard that bounds recursion while parsing nested blocks and expressions.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser, std::size_t line) : p(parser) {
      // Counts up even past the limit, so that the decrement in the destructor always has its
      // match.
      if (++p.depth_ > p.opt_.max_nesting) p.fail(line, "template nested too deeply");
    }
    ~Depth() { --p.depth_; }
  };

  Expr make(Expr e) {
    // Measures the finished tree, which the recursion guard cannot do: a chain like 1 + 2 + 3 is
    // built in a loop, yet each further operator puts the previous result one level deeper.
    // Without this check a long chain would make later recursive walks too deep.
    for (const auto& k : e.kids) e.height = std::max(e.height, k.height + 1);
    if (e.height > opt_.max_nesting) fail(e.line, "expression nested too deeply");
    return e;
  }

  // ---- statements

  // Parses nodes until one of the end tags of `open` (left as the current token, after "{%"), or
  // the end of the template at the top level.
  std::vector<Node> parse_body(std::initializer_list<std::string_view> ends, const OpenBlock* open) {
    std::vector<Node> nodes;
    while (!error_) {
      // The reference stays valid after next(), which moves the position and leaves the token list
      // alone.
      const Token& t = peek();
      if (t.kind == Tok::End) {
        // Reaching the end is normal at the top level and an error inside a block.
        if (open) {
          fail(t.line, "unexpected end of template, expected '" + std::string(open->end) + "' to close the '" +
                           std::string(open->name) + "' from line " + std::to_string(open->line));
        }
        break;
      }
      if (t.kind == Tok::Text) {
        nodes.push_back(Node{Node::Kind::Text, t.line, t.text, {}, {}});
        next();
        continue;
      }
      if (t.kind == Tok::VarBegin) {
        std::size_t line = next().line;
        // Caught here so that an empty "{{ }}" is reported on the line where the tag opens.
        if (at(Tok::VarEnd)) {
          fail(line, "expected an expression, found '}}'");
          break;
        }
        Node n{Node::Kind::Output, line, {}, {}, {}};
        n.exprs.push_back(parse_expression());
        expect(Tok::VarEnd, {}, "'}}'");
        nodes.push_back(std::move(n));
        continue;
      }
      if (t.kind != Tok::BlockBegin) {
        fail(t.line, "unexpected " + describe(t));
        break;
      }
      // Looks past "{%" without consuming it, since the tag name decides whether this body ends or
      // a nested block begins.
      const Token& tag = peek(1);
      if (tag.kind != Tok::Name) {
        fail(tag.line, "expected a tag name, found " + describe(tag));
        break;
      }
      // Must come before the list of closers below, which holds the same words: an "else" ends an
      // if body but is an error at the top level. Just "{%" is consumed, so the caller finds the
      // tag name as its current token.
      if (std::find(ends.begin(), ends.end(), tag.text) != ends.end()) {
        next();
        break;
      }
      static constexpr std::array<std::string_view, 5> kClosers = {"elif", "else", "endif", "endfor", "endset"};
      if (std::find(kClosers.begin(), kClosers.end(), tag.text) != kClosers.end()) {
        std::string detail = "unexpected '" + tag.text + "'";
        if (open) {
          detail += ", expected '" + std::string(open->end) + "' to close the '" + std::string(open->name) +
                    "' from line " + std::to_string(open->line);
        }
        fail(tag.line, std::move(detail));
        break;
      }
      next();
      Token name = next();
      // Lives until the end of this loop turn, so blocks side by side do not add up and nested
      // ones do.
      Depth depth(*this, name.line);
      if (name.text == "if") {
        nodes.push_back(parse_if(name.line));
      } else if (name.text == "for") {
        nodes.push_back(parse_for(name.line));
      } else if (name.text == "set") {
        nodes.push_back(parse_set(name.line));
      } else {
        fail(name.line, "unknown tag '" + name.text + "'");
      }
    }
    return nodes;
  }

  // Condition i guards body i, and one extra body is the else part. An if with one elif and an
  // else gives two expressions and three bodies.
  Node parse_if(std::size_t line) {
    Node n{Node::Kind::If, line, {}, {}, {}};
    OpenBlock open{"if", "endif", line};
    n.exprs.push_back(parse_expression());
    expect_block_end();
    while (!error_) {
      n.bodies.push_back(parse_body({"elif", "else", "endif"}, &open));
      if (error_) break;
      // The name of the tag that ended the body: parse_body has already taken the "{%" before it.
      Token tag = next();
      if (tag.text == "elif") {
        n.exprs.push_back(parse_expression());
        expect_block_end();
        continue;
      }
      expect_block_end();
      if (tag.text == "else") {
        n.bodies.push_back(parse_body({"endif"}, &open));
        // This body can end without an error at "endif" alone, so the name is taken without
        // looking at it.
        next();
        expect_block_end();
      }
      break;
    }
    return n;
  }

  // Puts the loop variable in text, the sequence in exprs[0], an optional condition in exprs[1],
  // the loop body in bodies[0] and an optional else body in bodies[1].
  Node parse_for(std::size_t line) {
    Node n{Node::Kind::For, line, {}, {}, {}};
    OpenBlock open{"for", "endfor", line};
    if (!at(Tok::Name) || is_keyword(peek().text)) {
      fail(peek().line, "expected a loop variable name, found " + describe(peek()));
      return n;
    }
    n.text = next().text;
    expect(Tok::Name, "in", "'in'");
    // Starts at the "or" level, below conditionals. A full expression would take the "if" of "for
    // x in xs if x" as the start of "a if b else c".
    n.exprs.push_back(parse_or());
    if (accept_name("if")) n.exprs.push_back(parse_or());
    expect_block_end();
    n.bodies.push_back(parse_body({"else", "endfor"}, &open));
    if (error_) return n;
    Token tag = next();
    expect_block_end();
    if (tag.text == "else") {
      n.bodies.push_back(parse_body({"endfor"}, &open));
      next();
      expect_block_end();
    }
    return n;
  }

  Node parse_set(std::size_t line) {
    Node n{Node::Kind::Set, line, {}, {}, {}};
    // A keyword is refused as a target, because parse_primary would read it as a constant or
    // reject it, and the variable could not be read back.
    if (!at(Tok::Name) || is_keyword(peek().text)) {
      fail(peek().line, "expected a variable name, found " + describe(peek()));
      return n;
    }
    n.text = next().text;
    expect_op("=");
    n.exprs.push_back(parse_expression());
    expect_block_end();
    return n;
  }

  // Words that cannot serve as variable names. The attribute name after a dot is not checked
  // against them, so a.if is accepted.
  static bool is_keyword(std::string_view s) {
    static constexpr std::array<std::string_view, 13> kKeywords = {
        "and", "or", "not", "in", "is", "if", "else", "true", "false", "none", "True", "False", "None"};
    return std::find(kKeywords.begin(), kKeywords.end(), s) != kKeywords.end();
  }

  // ---- expressions

  Expr node(Expr::Kind kind, std::size_t line, std::vector<Expr> kids, std::string name = {}) {
    Expr e;
    e.kind = kind;
    e.line = line;
    e.kids = std::move(kids);
    e.name = std::move(name);
    return make(std::move(e));
  }

  Expr parse_expression() {
    // Brackets, subscripts, filter arguments and else parts come back through this method, so the
    // guard here bounds their recursion.
    Depth depth(*this, peek().line);
    if (error_) return Expr();
    Expr value = parse_or();
    if (!at_name("if")) return value;
    std::size_t line = next().line;
    Expr cond = parse_or();
    Expr otherwise;
    // The else part is a full expression, so "a if b else c if d else e" groups to the right.
    // Without an else the third kid stays a default Expr, which keeps the count at three.
    if (accept_name("else")) otherwise = parse_expression();
    std::vector<Expr> kids;
    kids.push_back(std::move(value));
    kids.push_back(std::move(cond));
    kids.push_back(std::move(otherwise));
    return node(Expr::Kind::Conditional, line, std::move(kids));
  }

  // The loosest binary level. Looping over tighter operands groups to the left: a or b or c
  // becomes (a or b) or c.
  Expr parse_or() {
    Expr left = parse_and();
    while (!error_ && at_name("or")) {
      std::size_t line = next().line;
      left = binary_node(Expr::Kind::Or, line, std::move(left), parse_and());
    }
    return left;
  }

  Expr parse_and() {
    Expr left = parse_not();
    while (!error_ && at_name("and")) {
      std::size_t line = next().line;
      left = binary_node(Expr::Kind::And, line, std::move(left), parse_not());
    }
    return left;
  }

  // Binds looser than comparisons, so "not a == b" negates the whole comparison. It calls itself
  // to allow "not not a".
  Expr parse_not() {
    if (at_name("not")) {
      std::size_t line = next().line;
      // This recursion does not pass through parse_expression, so it needs a guard of its own.
      Depth depth(*this, line);
      if (error_) return Expr();
      std::vector<Expr> kids;
      kids.push_back(parse_not());
      return node(Expr::Kind::Not, line, std::move(kids));
    }
    return parse_compare();
  }

  Expr binary_node(Expr::Kind kind, std::size_t line, Expr a, Expr b, std::string op = {}) {
    std::vector<Expr> kids;
    kids.push_back(std::move(a));
    kids.push_back(std::move(b));
    return node(kind, line, std::move(kids), std::move(op));
  }

  // Collects a whole chain in one node, where operator i stands between operands i and i + 1. "a <
  // b < c" gives three kids and two ops.
  Expr parse_compare() {
    Expr first = parse_math1();
    Expr cmp;
    cmp.kind = Expr::Kind::Compare;
    cmp.line = first.line;
    cmp.kids.push_back(std::move(first));
    while (!error_) {
      std::string op;
      const Token& t = peek();
      if (t.kind == Tok::Operator && (t.text == "==" || t.text == "!=" || t.text == "<" || t.text == "<=" ||
                                      t.text == ">" || t.text == ">=")) {
        op = t.text;
        next();
      } else if (at_name("in")) {
        op = "in";
        next();
      } else if (at_name("not") && peek(1).kind == Tok::Name && peek(1).text == "in") {
        op = "not in";
        next();
        next();
      } else {
        break;
      }
      cmp.ops.push_back(std::move(op));
      cmp.kids.push_back(parse_math1());
    }
    // With no operator the operand is returned bare, which keeps plain values from gaining a level
    // of height.
    if (cmp.ops.empty()) return std::move(cmp.kids[0]);
    return make(std::move(cmp));
  }

  // Handles "+" and "-", whose operands come from the "~" level, so 1 + 2 ~ 3 groups as 1 + (2 ~
  // 3).
  Expr parse_math1() {
    Expr left = parse_concat();
    while (!error_ && (at_op("+") || at_op("-"))) {
      Token op = next();
      left = binary_node(Expr::Kind::Binary, op.line, std::move(left), parse_concat(), op.text);
    }
    return left;
  }

  // Joins with "~", which binds looser than "*": a ~ 2 * 3 concatenates a with the product.
  Expr parse_concat() {
    Expr left = parse_math2();
    while (!error_ && at_op("~")) {
      Token op = next();
      left = binary_node(Expr::Kind::Binary, op.line, std::move(left), parse_math2(), op.text);
    }
    return left;
  }

  Expr parse_math2() {
    Expr left = parse_unary();
    while (!error_ && (at_op("*") || at_op("/") || at_op("//") || at_op("%"))) {
      Token op = next();
      left = binary_node(Expr::Kind::Binary, op.line, std::move(left), parse_unary(), op.text);
    }
    return left;
  }

  // A sign applies before filters but after attributes and subscripts: "-a.b|f" filters the
  // negated a.b. The operand is therefore parsed with filters off, which leaves the "|" for the
  // outermost sign.
  Expr parse_unary(bool with_filters = true) {
    Expr e;
    if (at_op("-") || at_op("+")) {
      Token op = next();
      // Guards a run of signs such as "---1", which recurses without reaching parse_expression.
      Depth depth(*this, op.line);
      if (error_) return Expr();
      std::vector<Expr> kids;
      kids.push_back(parse_unary(false));
      e = node(op.text == "-" ? Expr::Kind::Negate : Expr::Kind::Plus, op.line, std::move(kids));
    } else {
      e = parse_postfix(parse_primary());
    }
    return with_filters ? parse_filters(std::move(e)) : e;
  }

  // Consumes one token and chooses by its kind. The cases that break out of the switch share the
  // error at the end, which names that token.
  Expr parse_primary() {
    Token t = next();
    Expr e;
    e.line = t.line;
    switch (t.kind) {
      case Tok::String:
        e.kind = Expr::Kind::Literal;
        e.literal = t.text;
        return e;
      case Tok::Integer: {
        e.kind = Expr::Kind::Literal;
        std::uint64_t u = 0;
        for (char c : t.text) {
          // The bound leaves room for a next digit of 9, so the step below cannot wrap. The
          // largest literal that passes is 18446744073709551609.
          if (u > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
            fail(t.line, "integer literal too large: " + t.text);
            return e;
          }
          u = u * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // Stored as signed when it fits, so ordinary integers have one type; 9223372036854775808
        // is the first to be stored unsigned.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          e.literal = static_cast<std::int64_t>(u);
        } else {
          e.literal = u;
        }
        return e;
      }
      case Tok::Float:
        e.kind = Expr::Kind::Literal;
        e.literal = std::strtod(t.text.c_str(), nullptr);
        return e;
      case Tok::Name:
        if (t.text == "true" || t.text == "True" || t.text == "false" || t.text == "False") {
          e.kind = Expr::Kind::Literal;
          e.literal = t.text == "true" || t.text == "True";
          return e;
        }
        if (t.text == "none" || t.text == "None") {
          e.kind = Expr::Kind::Literal;
          e.literal = nullptr;
          return e;
        }
        // Other keywords, such as "else" or "in", cannot start a value and get the shared error
        // below.
        if (is_keyword(t.text)) break;
        e.kind = Expr::Kind::Name;
        e.name = t.text;
        return e;
      case Tok::Operator:
        if (t.text == "(") {
          // Parentheses leave no node of their own; they just restart at the loosest level.
          Expr inner = parse_expression();
          expect_op(")");
          return inner;
        }
        if (t.text == "[") {
          e.kind = Expr::Kind::List;
          // The closing bracket is tested again after each comma, so [] and a trailing comma as in
          // [1, 2,] are both accepted.
          while (!error_ && !at_op("]")) {
            e.kids.push_back(parse_expression());
            if (!accept_op(",")) break;
          }
          expect_op("]");
          return make(std::move(e));
        }
        if (t.text == "{") {
          // Keys and values alternate in kids: {'a': 1, 'b': 2} has four kids, with keys at even
          // positions. Keys may be any expression.
          e.kind = Expr::Kind::Map;
          while (!error_ && !at_op("}")) {
            e.kids.push_back(parse_expression());
            expect_op(":");
            e.kids.push_back(parse_expression());
            if (!accept_op(",")) break;
          }
          expect_op("}");
          return make(std::move(e));
        }
        break;
      default: break;
    }
    fail(t.line, "expected an expression, found " + describe(t));
    return e;
  }

  // Wraps the value from the inside out, so a.b[0] becomes an item lookup on the attribute lookup
  // on a.
  Expr parse_postfix(Expr e) {
    while (!error_) {
      if (at_op(".")) {
        std::size_t line = next().line;
        if (!at(Tok::Name)) {
          fail(peek().line, "expected an attribute name after '.', found " + describe(peek()));
          break;
        }
        std::vector<Expr> kids;
        kids.push_back(std::move(e));
        e = node(Expr::Kind::Attribute, line, std::move(kids), next().text);
      } else if (at_op("[")) {
        std::size_t line = next().line;
        e = parse_subscript(std::move(e), line);
      } else if (at_op("(")) {
        // Calls are caught here for a clear message; otherwise the "(" would be reported as a
        // missing closing delimiter.
        fail(peek().line, "function and method calls are not supported");
        break;
      } else {
        break;
      }
    }
    return e;
  }

  // Builds an Item with two kids, or a Slice with four: base, start, stop and step. Omitted parts
  // are default Exprs, so a[1:-1] holds a, 1, -1 and a default step.
  Expr parse_subscript(Expr base, std::size_t line) {
    std::vector<Expr> kids;
    kids.push_back(std::move(base));
    auto part = [&](std::initializer_list<std::string_view> stops) {
      for (auto s : stops) {
        // The stop token itself is left in place for the code after the call to consume.
        if (at_op(s)) return Expr();
      }
      return parse_expression();
    };
    // Just ":" may follow an omitted first part, so a[] goes on to parse_expression and fails on
    // the "]".
    Expr first = part({":"});
    if (!at_op(":")) {
      expect_op("]");
      kids.push_back(std::move(first));
      return node(Expr::Kind::Item, line, std::move(kids));
    }
    next();
    kids.push_back(std::move(first));
    kids.push_back(part({":", "]"}));
    kids.push_back(accept_op(":") ? part({"]"}) : Expr());
    expect_op("]");
    return node(Expr::Kind::Slice, line, std::move(kids));
  }

  // Filters and tests share one loop and apply from left to right, each taking the result so far
  // as its first kid.
  Expr parse_filters(Expr e) {
    while (!error_) {
      if (accept_op("|")) {
        e = parse_filter(std::move(e));
      } else if (at_name("is")) {
        std::size_t line = next().line;
        bool negated = accept_name("not");
        if (!at(Tok::Name)) {
          fail(peek().line, "expected a test name after 'is', found " + describe(peek()));
          break;
        }
        Token name = next();
        // Looked up while parsing, so a misspelled test fails even in a branch that would not be
        // rendered.
        TestFn fn = find_test(name.text);
        if (!fn) {
          fail(name.line, "unknown test '" + name.text + "'");
          break;
        }
        std::vector<Expr> kids;
        kids.push_back(std::move(e));
        e = node(Expr::Kind::Test, line, std::move(kids), name.text);
        e.test = fn;
        e.negated = negated;
      } else {
        break;
      }
    }
    return e;
  }

  Expr parse_filter(Expr value) {
    if (!at(Tok::Name)) {
      fail(peek().line, "expected a filter name after '|', found " + describe(peek()));
      return value;
    }
    Token name = next();
    Expr e;
    e.kind = Expr::Kind::Filter;
    e.line = name.line;
    e.name = name.text;
    // Caller filters are looked up first, which is how they replace a built-in of the same name.
    auto custom = opt_.filters.find(name.text);
    if (custom != opt_.filters.end()) {
      // Points into the options map instead of copying the function, so the options must outlive
      // the parsed nodes and their filters must not change.
      e.custom = &custom->second;
    } else {
      e.builtin = find_filter(name.text);
      if (!e.builtin) {
        fail(name.line, "unknown filter '" + name.text + "'");
        return value;
      }
    }

    std::vector<Expr> positional;
    std::vector<std::pair<std::string, Expr>> named;
    if (accept_op("(")) {
      while (!error_ && !at_op(")")) {
        // Looks two tokens ahead for a name and "=". In f(a == b) the "==" is one token, so the
        // argument counts as positional.
        if (at(Tok::Name) && peek(1).kind == Tok::Operator && peek(1).text == "=") {
          std::string key = next().text;
          next();
          named.emplace_back(std::move(key), parse_expression());
        } else {
          if (!named.empty()) fail(peek().line, "positional argument after keyword argument");
          positional.push_back(parse_expression());
        }
        if (!accept_op(",")) break;
      }
      expect_op(")");
    }
    // The filtered value has not been moved yet, so it can still be returned whole.
    if (error_) return value;

    e.kids.push_back(std::move(value));
    // Caller filters declare no parameters, so any number of positional arguments is passed on in
    // the order written.
    if (e.custom) {
      if (!named.empty()) fail(name.line, "filter '" + name.text + "' takes no keyword arguments");
      for (auto& p : positional) e.kids.push_back(std::move(p));
      return make(std::move(e));
    }
    const BuiltinFilter& f = *e.builtin;
    // Checked before the slots are filled, because a surplus argument would be written past the
    // end of them.
    if (positional.size() > f.param_count) {
      fail(name.line, "filter '" + name.text + "' takes at most " + std::to_string(f.param_count) +
                          (f.param_count == 1 ? " argument" : " arguments"));
      return e;
    }
    // One slot per declared parameter. With parameters a and b, f(1, b=2) fills slots 0 and 1,
    // while f(1, a=2) finds slot 0 taken and fails.
    std::vector<std::optional<Expr>> slots(f.param_count);
    for (std::size_t i = 0; i < positional.size(); ++i) slots[i] = std::move(positional[i]);
    for (auto& [key, arg] : named) {
      auto it = std::find(f.params.begin(), f.params.begin() + static_cast<std::ptrdiff_t>(f.param_count), key);
      if (it == f.params.begin() + static_cast<std::ptrdiff_t>(f.param_count)) {
        fail(name.line, "filter '" + name.text + "' has no argument '" + key + "'");
        return e;
      }
      auto& slot = slots[static_cast<std::size_t>(it - f.params.begin())];
      if (slot) {
        fail(name.line, "filter '" + name.text + "' got argument '" + key + "' twice");
        return e;
      }
      slot = std::move(arg);
    }
    // Required parameters come first in the declared list, so checking the leading slots is
    // enough.
    for (std::size_t i = 0; i < f.required; ++i) {
      if (!slots[i]) {
        fail(name.line, "filter '" + name.text + "' needs " + std::to_string(f.required) + " arguments");
        return e;
      }
    }
    // Unfilled slots become default Exprs. A built-in thus has 1 + param_count kids, and a
    // parameter sits at the same index however it was passed.
    for (auto& slot : slots) e.kids.push_back(slot ? std::move(*slot) : Expr());
    return make(std::move(e));
  }

  std::vector<Token> toks_;
  const TemplateOptions& opt_;
  std::size_t pos_ = 0;
  // Shared by blocks and expressions, so an expression deep inside nested blocks has less of the
  // limit left.
  std::size_t depth_ = 0;
  std::optional<TemplateError> error_;
  Token end_{Tok::End, "", 0};
};
}  // namespace

// The whole source is tokenized before parsing starts, so a bad character near the end is reported
// ahead of a grammar error near the top.
std::expected<std::vector<Node>, TemplateError> parse_nodes(std::string_view source, const TemplateOptions& options) {
  auto tokens = Lexer(source, options).run();
  if (!tokens) return std::unexpected(tokens.error());
  return Parser(std::move(*tokens), options).run();
}

}  // namespace zelvo_common::template_detail
