/*
 * Walks a parsed template tree against a JSON context and builds the output text, or stops with
 * one error that carries a line. A renderer visits statement nodes, evaluates their expressions
 * into light handles that point at JSON instead of copying it, and turns results into Python-style
 * text. Scopes for loop and set variables, the current line, the first error and two budgets, text
 * bytes and steps, are shared by the whole walk. Once an error is set, evaluation yields undefined
 * values and the walk unwinds. Two constant tables map names to built-in filters and tests.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "zelvo-common/template_tree.hpp"
#include "zelvo-common/text.hpp"

namespace zelvo_common::template_detail {

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

// Characters are code points; a byte that does not start a well-formed sequence counts as one.
std::vector<std::string_view> characters(std::string_view s) {
  // The pieces are views into s, so the string behind s must outlive the returned vector. Joined
  // in order they give back s byte for byte.
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 shifted right by 5 is 6, so a sequence starting with it
    // takes 2 bytes. A stray continuation byte such as 0x80 matches none of the patterns and falls
    // through to 1.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // Keeps the continuation check below from reading past the end when the lead byte promises
    // more bytes than are left.
    n = std::min(n, s.size() - i);
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        n = 1;
        break;
      }
    }
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<std::int64_t> as_int(const json& v) {
  // The unsigned case has to come first, because is_number_integer() is also true for unsigned
  // values and get<std::int64_t>() would wrap those above the signed maximum.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

__int128 as_i128(const json& v) {
  // Widening both 64-bit kinds to 128 bits lets signed and unsigned values be compared and
  // combined without wrapping. Callers must have checked that v is an integer, since a float would
  // be truncated here.
  if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
  return static_cast<__int128>(v.get<std::int64_t>());
}

std::string format_float(double d) {
  // JSON has no spelling for these values and dump() would print them as null, so they are handled
  // before it.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return json(d).dump();
}

std::string dump_json(const json& v, int indent = -1) {
  // With the replace handler, invalid UTF-8 becomes a replacement character, where the default
  // handler would throw. An indent of -1 gives the compact one-line form.
  return v.dump(indent, ' ', false, json::error_handler_t::replace);
}

// Strings in lists and mappings print the way Python prints them.
void append_repr(std::string& out, const json& v);

void append_text(std::string& out, const json& v) {
  // A string at the top level is added raw, while strings inside lists and mappings go through
  // append_repr: the string x prints as x, but a list holding it prints as ['x']. The two
  // functions call each other to handle nesting.
  switch (v.type()) {
    case json::value_t::string: out += v.get_ref<const std::string&>(); break;
    case json::value_t::null: out += "None"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case json::value_t::number_float: out += format_float(v.get<double>()); break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, json(key));
        out += ": ";
        append_repr(out, item);
      }
      out += '}';
      break;
    }
    default: break;
  }
}

void append_repr(std::string& out, const json& v) {
  if (!v.is_string()) return append_text(out, v);
  const auto& s = v.get_ref<const std::string&>();
  // Double quotes are used only when the text has a single quote and no double quote, so it's
  // prints as "it's". Text with both kinds is put in single quotes and its single quotes are
  // escaped.
  char quote = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
  out += quote;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == quote) {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // Four characters such as \x1b plus the terminating null fill the buffer exactly.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      // Bytes from 0x80 up land here unchanged, so multi-byte characters stay readable and are not
      // escaped.
      out += ch;
    }
  }
  out += quote;
}

// JSON with the spacing of Python's json.dumps: ", " between items and ": " after keys.
void append_spaced_json(std::string& out, const json& v) {
  // Only containers are spelled out by hand; scalars and keys go through dump_json, which does the
  // quoting and escaping. A mapping from a to the list of 1 and 2 comes out as {"a": [1, 2]}.
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      append_spaced_json(out, item);
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += ", ";
      first = false;
      out += dump_json(json(key));
      out += ": ";
      append_spaced_json(out, item);
    }
    out += '}';
  } else {
    out += dump_json(v);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values while rendering: a pointer into the context, the template, or storage the value shares.

class Value {
 public:
  // A default value is undefined, shown by the null pointer. That differs from a defined value
  // holding JSON null: undefined prints as nothing, null prints as None.
  Value() = default;
  static Value own(json j) {
    auto p = std::make_shared<const json>(std::move(j));
    // The raw pointer is read before p is moved, because the order in which constructor arguments
    // are evaluated must not matter.
    const json* raw = p.get();
    return Value(std::move(p), raw);
  }
  // Nothing keeps a borrowed value alive, so the pointed-to JSON must outlive the handle and all
  // children taken from it. Context members, template literals and static constants are used this
  // way.
  static Value borrow(const json* v) { return Value(nullptr, v); }

  bool defined() const { return v_ != nullptr; }
  const json* get() const { return v_; }
  // Both dereferencing operators need a defined value; callers check defined() or test the raw
  // pointer first.
  const json& operator*() const { return *v_; }
  const json* operator->() const { return v_; }
  // c must lie inside this value. Sharing the owner keeps the whole enclosing container alive for
  // as long as the member is in use, without copying the member.
  Value child(const json& c) const { return Value(owner_, &c); }

 private:
  Value(std::shared_ptr<const json> owner, const json* v) : owner_(std::move(owner)), v_(v) {}
  std::shared_ptr<const json> owner_;
  const json* v_ = nullptr;
};

namespace {

Value boolean(bool b) {
  // Results point at two static constants, so tests and comparisons allocate nothing.
  static const json kTrue = true;
  static const json kFalse = false;
  return Value::borrow(b ? &kTrue : &kFalse);
}

// Appends a member whose name the object does not hold yet, without the linear name search of
// ordered_json's operator[].
void append_member(json& object, std::string key, json value) {
  object.get_ref<json::object_t&>().emplace_back(std::move(key), std::move(value));
}

const char* type_name(const json* v) {
  if (!v) return "undefined";
  switch (v->type()) {
    case json::value_t::null: return "none";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float";
    case json::value_t::string: return "string";
    case json::value_t::array: return "list";
    case json::value_t::object: return "mapping";
    default: return "unknown";
  }
}

bool truthy(const json* v) {
  // Undefined, null, zero, and empty strings, lists and mappings are false. NaN counts as true,
  // since it compares unequal to 0.0.
  if (!v) return false;
  switch (v->type()) {
    case json::value_t::boolean: return v->get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return as_i128(*v) != 0;
    case json::value_t::number_float: return v->get<double>() != 0.0;
    case json::value_t::string: return !v->get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v->empty();
    default: return false;
  }
}

bool equals(const json* a, const json* b) {
  // Two undefined values are equal, but undefined is not equal to null.
  if (!a || !b) return !a && !b;
  // Numbers are compared by value before the type check, so 1 equals 1.0 and a signed 5 equals an
  // unsigned 5. Booleans are not JSON numbers, so true does not equal 1.
  if (a->is_number() && b->is_number()) {
    if (a->is_number_float() || b->is_number_float()) return a->get<double>() == b->get<double>();
    return as_i128(*a) == as_i128(*b);
  }
  if (a->type() != b->type()) return false;
  if (a->is_array()) {
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (!equals(&(*a)[i], &(*b)[i])) return false;
    }
    return true;
  }
  if (a->is_object()) {
    if (a->size() != b->size()) return false;
    // With equal sizes and distinct keys, finding each key of a in b is enough. Member order plays
    // no part.
    for (const auto& [key, item] : a->items()) {
      auto it = b->find(key);
      if (it == b->end() || !equals(&item, &*it)) return false;
    }
    return true;
  }
  return *a == *b;
}

std::string to_text(const json* v) {
  std::string out;
  if (v) append_text(out, *v);
  return out;
}

struct TestDef {
  std::string_view name;
  TestFn fn;
};

bool is_int_value(const json* v) { return v && (v->is_number_integer() || v->is_number_unsigned()); }

// A test receives a null pointer for an undefined value, so each entry other than the one for
// undefined checks the pointer before using it. Oddness compares with != 0 because the remainder
// of a negative odd number is -1 in C++.
constexpr TestDef kTests[] = {
    {"defined", [](const json* v) { return v != nullptr; }},
    {"undefined", [](const json* v) { return v == nullptr; }},
    {"none", [](const json* v) { return v && v->is_null(); }},
    {"boolean", [](const json* v) { return v && v->is_boolean(); }},
    {"true", [](const json* v) { return v && v->is_boolean() && v->get<bool>(); }},
    {"false", [](const json* v) { return v && v->is_boolean() && !v->get<bool>(); }},
    {"integer", [](const json* v) { return is_int_value(v); }},
    {"float", [](const json* v) { return v && v->is_number_float(); }},
    {"number", [](const json* v) { return v && v->is_number(); }},
    {"string", [](const json* v) { return v && v->is_string(); }},
    {"mapping", [](const json* v) { return v && v->is_object(); }},
    {"sequence", [](const json* v) { return v && (v->is_array() || v->is_string()); }},
    {"iterable", [](const json* v) { return v && (v->is_array() || v->is_string() || v->is_object()); }},
    {"even", [](const json* v) { return is_int_value(v) && as_i128(*v) % 2 == 0; }},
    {"odd", [](const json* v) { return is_int_value(v) && as_i128(*v) % 2 != 0; }},
};


}  // namespace

// ---------------------------------------------------------------------------------------------
// Renderer

class Renderer {
 public:
  // Options and context are held by reference and must outlive the renderer and the values it
  // hands out.
  Renderer(const TemplateOptions& options, const json& context) : opt_(options), context_(context) {
    // The bottom scope holds variables set outside loops. It is not popped, so assign() can rely
    // on scopes_.back().
    scopes_.emplace_back();
  }

  std::optional<TemplateError> error;
  std::string out;

  void render(const std::vector<Node>& nodes) {
    for (const auto& node : nodes) {
      // Checking before each node is what stops the walk after a failure. Nested calls return the
      // same way, so the error unwinds through loops and conditions without exceptions.
      if (error) return;
      line_ = node.line;
      switch (node.kind) {
        case Node::Kind::Text: emit(node.text); break;
        case Node::Kind::Output: {
          Value v = eval(node.exprs[0]);
          // An undefined result prints nothing and is no error, while a null result prints None.
          if (v.defined()) emit(to_text(v.get()));
          break;
        }
        case Node::Kind::If: render_if(node); break;
        case Node::Kind::For: render_for(node); break;
        case Node::Kind::Set: {
          Value v = eval(node.exprs[0]);
          // The name goes into the innermost scope. Conditions open no scope, so a set inside an
          // if stays visible after it, while one inside a loop body disappears with the loop.
          assign(node.text, std::move(v));
          break;
        }
      }
    }
  }

  // Fails the rendering; only the first failure is kept.
  Value fail(std::string detail) {
    // Returns an undefined value so that callers can write return fail(...). The line reported is
    // that of the statement last entered, not of the expression itself.
    if (!error) error = TemplateError{TemplateError::Kind::Render, line_, std::move(detail)};
    return Value();
  }

  // Whether a string of that size being built still fits the text budget; fails otherwise.
  bool fits(std::size_t bytes) {
    // A size that fits is not charged here. Filters call this repeatedly while a string grows, and
    // text_value() charges the finished string once.
    if (text_used_ + bytes <= opt_.max_output_bytes) return true;
    // This charge is bound to exceed the limit; it is made only to record the usual error message.
    charge_text(bytes);
    return false;
  }

  // Every string built while rendering is charged against the text budget.
  Value text_value(std::string s) {
    // Charged when built and again if emitted: joining two strings into 10 bytes and printing the
    // result uses 20 bytes of the budget.
    if (!charge_text(s.size())) return Value();
    return Value::own(json(std::move(s)));
  }

  // Copies a value into a list or mapping being built, charging a step per copied value and
  // refusing values nested deeper than the nesting bound.
  bool copy_into(json& dst, const json* src, std::size_t depth = 0) {
    // An undefined value has no JSON form, so it is stored as null when it goes into a list or
    // mapping.
    if (!src) {
      dst = nullptr;
      return charge_steps(1);
    }
    // The outermost copied value has depth 0. With a bound of 2, depths 0 to 2 are accepted and a
    // value at depth 3 fails.
    if (depth > opt_.max_nesting) {
      fail("value nested too deeply");
      return false;
    }
    // Charging before the copy bounds the work even for a large nested value. A list of three
    // numbers costs 4 steps, one for the list and one per item.
    if (!charge_steps(1)) return false;
    if (src->is_array()) {
      dst = json::array();
      for (const auto& item : *src) {
        json copy;
        if (!copy_into(copy, &item, depth + 1)) return false;
        dst.push_back(std::move(copy));
      }
    } else if (src->is_object()) {
      dst = json::object();
      for (const auto& [key, item] : src->items()) {
        json copy;
        if (!copy_into(copy, &item, depth + 1)) return false;
        // Keys of the source object are already distinct, which append_member needs as it does not
        // look for duplicates.
        append_member(dst, key, std::move(copy));
      }
    } else {
      dst = *src;
    }
    return true;
  }

 private:
  using Scope = std::vector<std::pair<std::string, Value>>;

  bool charge_text(std::size_t bytes) {
    text_used_ += bytes;
    // Using exactly the limit is allowed; one byte more fails. The counter does not go back down
    // when a string is dropped.
    if (text_used_ > opt_.max_output_bytes) {
      fail("the template produced more than " + std::to_string(opt_.max_output_bytes) + " bytes of text");
      return false;
    }
    return true;
  }

  bool charge_steps(std::uint64_t n) {
    steps_ += n;
    if (steps_ > opt_.max_steps) {
      fail("the template ran more than " + std::to_string(opt_.max_steps) + " steps (loop iterations and copied values)");
      return false;
    }
    return true;
  }

  void emit(std::string_view text) {
    // Nothing is appended when the charge fails, so the output stays within the limit.
    if (charge_text(text.size())) out += text;
  }

  void assign(const std::string& name, Value v) {
    // Only the innermost scope is searched. A name that exists further out is shadowed, not
    // changed.
    auto& scope = scopes_.back();
    for (auto& [n, value] : scope) {
      if (n == name) {
        value = std::move(v);
        return;
      }
    }
    scope.emplace_back(name, std::move(v));
  }

  Value lookup(const std::string& name) const {
    // Searches from the innermost scope outwards, then the context. A variable found in a scope
    // ends the search even if its value is undefined, so it hides a context member of the same
    // name.
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      for (const auto& [n, value] : *it) {
        if (n == name) return value;
      }
    }
    if (context_.is_object()) {
      auto it = context_.find(name);
      if (it != context_.end()) return Value::borrow(&*it);
    }
    return Value();
  }

  void render_if(const Node& node) {
    // exprs[i] guards bodies[i], and the first true condition wins without evaluating the later
    // ones. One body more than there are conditions is the else branch.
    for (std::size_t i = 0; i < node.exprs.size(); ++i) {
      Value cond = eval(node.exprs[i]);
      if (error) return;
      if (truthy(cond.get())) return render(node.bodies[i]);
    }
    if (node.bodies.size() > node.exprs.size()) render(node.bodies.back());
  }

  static Value loop_value(std::size_t i, std::size_t n) {
    // Needs i < n. For i = 0 and n = 3 this gives index 1, index0 0, revindex 3, revindex0 2,
    // first true, last false and length 3. Members are added straight to the underlying vector
    // because the names are known to differ.
    json loop = json::object();
    auto& members = loop.get_ref<json::object_t&>();
    members.reserve(7);
    members.emplace_back("index", i + 1);
    members.emplace_back("index0", i);
    members.emplace_back("revindex", n - i);
    members.emplace_back("revindex0", n - i - 1);
    members.emplace_back("first", i == 0);
    members.emplace_back("last", i + 1 == n);
    members.emplace_back("length", n);
    return Value::own(std::move(loop));
  }

  void render_for(const Node& node) {
    Value seq = eval(node.exprs[0]);
    if (error) return;
    // The items are collected before anything runs, so reassigning the looped name in the body
    // does not change the iteration. List items are handles into the list, mappings give their
    // keys, and strings give one string per character.
    std::vector<Value> items;
    const json* s = seq.get();
    if (!s) {
      // iterating an undefined value yields nothing
    } else if (s->is_array()) {
      items.reserve(s->size());
      for (const auto& item : *s) items.push_back(seq.child(item));
    } else if (s->is_object()) {
      for (const auto& [key, item] : s->items()) items.push_back(Value::own(json(key)));
    } else if (s->is_string()) {
      for (auto c : characters(s->get_ref<const std::string&>())) items.push_back(Value::own(json(std::string(c))));
    } else {
      fail(std::string("cannot iterate over a value of type ") + type_name(s));
      return;
    }

    // The loop scope is opened before the filter condition runs, so the loop variable is visible
    // there but does not leak out.
    scopes_.emplace_back();
    if (node.exprs.size() > 1) {
      std::vector<Value> kept;
      for (auto& item : items) {
        // Filtering costs a step per item on top of the step per rendered pass: 10 items of which
        // 4 are kept cost 14 steps.
        if (!charge_steps(1)) break;
        assign(node.text, item);
        // The loop object is not set yet at this point, so the name loop in the condition resolves
        // to an enclosing loop or the context.
        Value keep = eval(node.exprs[1]);
        if (error) break;
        if (truthy(keep.get())) kept.push_back(std::move(item));
      }
      items = std::move(kept);
      scopes_.back().clear();
    }
    // Counted after filtering, so length, revindex and last describe the kept items only.
    const std::size_t n = items.size();
    for (std::size_t i = 0; i < n && !error; ++i) {
      // The body has moved line_ forward, so it is set back for the step error to point at the
      // loop's own line.
      line_ = node.line;
      if (!charge_steps(1)) break;
      assign(node.text, items[i]);
      assign("loop", loop_value(i, n));
      // One scope serves all passes. A name set in the body keeps its value into the next pass,
      // whereas the loop variable and loop are overwritten each time.
      render(node.bodies[0]);
    }
    scopes_.pop_back();
    // Runs for an empty sequence and also when the filter kept nothing. The loop scope is already
    // popped, so names set here belong to the surrounding scope.
    if (n == 0 && !error && node.bodies.size() > 1) render(node.bodies[1]);
  }

 public:
  Value eval(const Expr& e) {
    // After a failure every evaluation gives undefined at once. Callers must look at error before
    // giving an undefined operand a meaning, or they would carry on with a value that was not
    // computed.
    if (error) return Value();
    switch (e.kind) {
      case Expr::Kind::Undefined: return Value();
      case Expr::Kind::Literal: return Value::borrow(&e.literal);
      case Expr::Kind::Name: return lookup(e.name);
      case Expr::Kind::Attribute: {
        Value base = eval(e.kids[0]);
        if (base.defined() && base->is_object()) {
          auto it = base->find(e.name);
          if (it != base->end()) return base.child(*it);
        }
        // A missing member, or a base that is no mapping, gives undefined and not an error, so a
        // chain of attributes over missing data ends quietly as undefined.
        return Value();
      }
      case Expr::Kind::Item: return item(eval(e.kids[0]), eval(e.kids[1]));
      case Expr::Kind::Slice: return slice(eval(e.kids[0]), eval(e.kids[1]), eval(e.kids[2]), eval(e.kids[3]));
      case Expr::Kind::Not: {
        Value v = eval(e.kids[0]);
        return boolean(!truthy(v.get()));
      }
      case Expr::Kind::Negate:
      case Expr::Kind::Plus: {
        Value v = eval(e.kids[0]);
        if (error) return Value();
        if (!v.defined() || !v->is_number()) {
          return fail(std::string("bad operand type for unary ") + (e.kind == Expr::Kind::Negate ? "-" : "+") +
                      ": " + type_name(v.get()));
        }
        if (e.kind == Expr::Kind::Plus) return v;
        if (v->is_number_float()) return Value::own(json(-v->get<double>()));
        // Negating in 128 bits covers the smallest signed value: -9223372036854775808 turns into
        // 9223372036854775808, which integer() then stores as unsigned.
        return integer(-as_i128(*v));
      }
      case Expr::Kind::Binary: {
        Value a = eval(e.kids[0]);
        Value b = eval(e.kids[1]);
        if (error) return Value();
        return binary(e.name, a, b);
      }
      case Expr::Kind::Compare: {
        Value left = eval(e.kids[0]);
        // Chained comparisons: with two operators there are three kids, and each result must be
        // true. The middle operand is evaluated once and reused as the next left side, and a false
        // result skips the operands after it.
        for (std::size_t i = 0; i < e.ops.size(); ++i) {
          Value right = eval(e.kids[i + 1]);
          if (error) return Value();
          auto r = compare(e.ops[i], left, right);
          // An empty result means compare() has already recorded the error.
          if (!r) return Value();
          if (!*r) return boolean(false);
          left = std::move(right);
        }
        return boolean(true);
      }
      case Expr::Kind::And: {
        Value a = eval(e.kids[0]);
        // And and or return one of the operands, not a boolean, and evaluate the right side only
        // when the left does not decide.
        return truthy(a.get()) ? eval(e.kids[1]) : a;
      }
      case Expr::Kind::Or: {
        Value a = eval(e.kids[0]);
        return truthy(a.get()) ? a : eval(e.kids[1]);
      }
      case Expr::Kind::Conditional: {
        // The kids are stored in source order: the value if true, the condition, then the value
        // otherwise. Only the chosen value is evaluated.
        Value cond = eval(e.kids[1]);
        return truthy(cond.get()) ? eval(e.kids[0]) : eval(e.kids[2]);
      }
      case Expr::Kind::List: {
        json list = json::array();
        for (const auto& k : e.kids) {
          Value v = eval(k);
          json copy;
          if (error || !copy_into(copy, v.get())) return Value();
          list.push_back(std::move(copy));
        }
        return Value::own(std::move(list));
      }
      case Expr::Kind::Map: {
        json map = json::object();
        std::unordered_set<std::string> seen;
        // Kids alternate between key and value.
        for (std::size_t i = 0; i + 1 < e.kids.size(); i += 2) {
          Value key = eval(e.kids[i]);
          Value v = eval(e.kids[i + 1]);
          if (error) return Value();
          if (!key.defined() || !key->is_string()) {
            return fail(std::string("mapping keys must be strings, not ") + type_name(key.get()));
          }
          json copy;
          if (!copy_into(copy, v.get())) return Value();
          // A repeated key keeps its first place and takes the last value.
          const auto& name = key->get_ref<const std::string&>();
          // The hash set shows cheaply whether the name is new, so the linear search happens only
          // for repeats. Keys a, b, a with values 1, 2, 3 give a 3 and then b 2.
          if (seen.insert(name).second) {
            append_member(map, name, std::move(copy));
          } else {
            map[name] = std::move(copy);
          }
        }
        return Value::own(std::move(map));
      }
      case Expr::Kind::Filter: return filter(e);
      case Expr::Kind::Test: {
        Value v = eval(e.kids[0]);
        // Comparing with the negated flag flips the answer for a negated test and leaves it alone
        // otherwise.
        return boolean(e.test(v.get()) != e.negated);
      }
    }
    return Value();
  }

  Value integer(__int128 v) {
    // Signed storage is preferred, and unsigned is used for positive values above the signed
    // maximum. The largest result is 18446744073709551615; one more fails.
    if (v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max()) {
      return Value::own(json(static_cast<std::int64_t>(v)));
    }
    if (v > 0 && v <= std::numeric_limits<std::uint64_t>::max()) return Value::own(json(static_cast<std::uint64_t>(v)));
    return fail("integer overflow");
  }

 private:
  Value item(const Value& base, const Value& key) {
    // Lookups that find nothing give undefined: missing keys, indices out of range, and keys of an
    // unsuitable type.
    if (!base.defined() || !key.defined()) return Value();
    if (base->is_object()) {
      if (!key->is_string()) return Value();
      auto it = base->find(key->get_ref<const std::string&>());
      return it == base->end() ? Value() : base.child(*it);
    }
    auto index = as_int(*key);
    if (!index) return Value();
    auto pick = [&](std::size_t size) -> std::optional<std::size_t> {
      // Negative indices count from the end. For size 3, -1 gives 2, while -4 gives -1 and is
      // rejected.
      std::int64_t i = *index < 0 ? *index + static_cast<std::int64_t>(size) : *index;
      if (i < 0 || static_cast<std::size_t>(i) >= size) return std::nullopt;
      return static_cast<std::size_t>(i);
    };
    if (base->is_array()) {
      auto i = pick(base->size());
      return i ? base.child((*base)[*i]) : Value();
    }
    if (base->is_string()) {
      auto chars = characters(base->get_ref<const std::string&>());
      auto i = pick(chars.size());
      return i ? Value::own(json(std::string(chars[*i]))) : Value();
    }
    return Value();
  }

  Value slice(const Value& base, const Value& start_v, const Value& stop_v, const Value& step_v) {
    if (error || !base.defined()) return Value();
    // The two optionals tell three cases apart: an empty outer one is a value of the wrong type,
    // an empty inner one is a bound left out or none, and otherwise the integer is inside.
    auto bound = [&](const Value& v) -> std::optional<std::optional<std::int64_t>> {
      if (!v.defined() || v->is_null()) return std::optional<std::int64_t>();
      auto i = as_int(*v);
      if (!i) return std::nullopt;
      return std::optional<std::int64_t>(*i);
    };
    auto start = bound(start_v), stop = bound(stop_v), step_o = bound(step_v);
    if (!start || !stop || !step_o) return fail("slice indices must be integers or none");
    std::int64_t step = step_o->value_or(1);
    if (step == 0) return fail("slice step cannot be zero");

    std::vector<std::string_view> chars;
    std::int64_t len;
    if (base->is_array()) {
      len = static_cast<std::int64_t>(base->size());
    } else if (base->is_string()) {
      chars = characters(base->get_ref<const std::string&>());
      len = static_cast<std::int64_t>(chars.size());
    } else {
      return fail(std::string("cannot slice a value of type ") + type_name(base.get()));
    }
    auto norm = [&](std::optional<std::int64_t> v, std::int64_t fallback) {
      if (!v) return fallback;
      // The lower limit of -len - 1 keeps the addition from overflowing for very negative bounds.
      // With len 5, -2 becomes 3, and -9 is first raised to -6 and becomes -1.
      std::int64_t i = *v < 0 ? std::max<std::int64_t>(*v, -len - 1) + len : *v;
      // A backward walk needs -1 as its stop position, one before the first item, while a forward
      // walk stops at len at the latest. Indices picked between the clamped bounds are therefore
      // in range.
      return step > 0 ? std::clamp<std::int64_t>(i, 0, len) : std::clamp<std::int64_t>(i, -1, len - 1);
    };
    // Bounds left out cover the whole sequence in the walking direction. For len 5 and step -1
    // that is from 4 down to, but not including, -1.
    std::int64_t b = norm(*start, step > 0 ? 0 : len - 1);
    std::int64_t e = norm(*stop, step > 0 ? len : -1);
    // Slicing abcdef from 1 to 5 with step 2 picks indices 1 and 3 and gives bd.
    std::vector<std::int64_t> picked;
    // Counted wide: a step past the end of the 64-bit range just ends the walk.
    for (__int128 i = b; step > 0 ? i < e : i > e; i += step) picked.push_back(static_cast<std::int64_t>(i));

    if (base->is_string()) {
      std::string s;
      for (auto i : picked) s += chars[static_cast<std::size_t>(i)];
      return text_value(std::move(s));
    }
    json list = json::array();
    for (auto i : picked) {
      json copy;
      if (!copy_into(copy, &(*base)[static_cast<std::size_t>(i)])) return Value();
      list.push_back(std::move(copy));
    }
    return Value::own(std::move(list));
  }

  Value binary(const std::string& op, const Value& a, const Value& b) {
    // Handled before the type checks because concatenation accepts values of all types: 1 and a
    // give 1a, and an undefined side adds nothing.
    if (op == "~") return text_value(to_text(a.get()) + to_text(b.get()));
    const json* x = a.get();
    const json* y = b.get();
    if (x && y && x->is_number() && y->is_number()) return arithmetic(op, *x, *y);
    if (op == "+" && x && y && x->is_string() && y->is_string()) {
      return text_value(x->get_ref<const std::string&>() + y->get_ref<const std::string&>());
    }
    if (op == "+" && x && y && x->is_array() && y->is_array()) {
      json list = json::array();
      // Both sides are copied in order, so appending to a list costs steps for all its items, not
      // just for the new ones.
      for (const json* side : {x, y}) {
        for (const auto& item : *side) {
          json copy;
          if (!copy_into(copy, &item)) return Value();
          list.push_back(std::move(copy));
        }
      }
      return Value::own(std::move(list));
    }
    return fail("unsupported operand types for " + op + ": " + type_name(x) + " and " + type_name(y));
  }

  Value arithmetic(const std::string& op, const json& x, const json& y) {
    // Division with / is done in floating point even for two integers, so 4 / 2 gives 2.0 while 4
    // // 2 gives 2.
    if (x.is_number_float() || y.is_number_float() || op == "/") {
      double p = x.get<double>(), q = y.get<double>();
      if (op == "+") return Value::own(json(p + q));
      if (op == "-") return Value::own(json(p - q));
      if (op == "*") return Value::own(json(p * q));
      if (q == 0.0) return fail("division by zero");
      if (op == "/") return Value::own(json(p / q));
      if (op == "//") return Value::own(json(std::floor(p / q)));
      double r = std::fmod(p, q);
      // fmod takes the sign of the dividend, but the result here follows the divisor: -7.5 % 2 has
      // remainder -1.5, which becomes 0.5.
      if (r != 0.0 && ((r < 0) != (q < 0))) r += q;
      return Value::own(json(r));
    }
    __int128 p = as_i128(x), q = as_i128(y);
    // Sums and differences of two 64-bit values fit in 128 bits, so only integer() has to check
    // the range.
    if (op == "+") return integer(p + q);
    if (op == "-") return integer(p - q);
    if (op == "*") {
      // Two unsigned 64-bit factors can pass even the 128-bit range.
      __int128 product;
      if (__builtin_mul_overflow(p, q, &product)) return fail("integer overflow");
      return integer(product);
    }
    if (q == 0) return fail("division by zero");
    __int128 quot = p / q, rem = p % q;
    // C++ division truncates toward zero, and this rounds down instead. For -7 and 2, the quotient
    // -3 and remainder -1 become -4 and 1, so quotient times divisor plus remainder is still -7.
    if (rem != 0 && ((rem < 0) != (q < 0))) {
      --quot;
      rem += q;
    }
    return integer(op == "//" ? quot : rem);
  }

  std::optional<bool> compare(const std::string& op, const Value& a, const Value& b) {
    const json* x = a.get();
    const json* y = b.get();
    // Equality works for all types, undefined included. An empty optional from this function means
    // that an error was recorded.
    if (op == "==") return equals(x, y);
    if (op == "!=") return !equals(x, y);
    if (op == "in" || op == "not in") {
      // The operands swap places here: the container is on the right of in. For not in, the answer
      // below is true exactly when contains() says false.
      auto r = contains(y, x);
      if (!r) return std::nullopt;
      return *r == (op == "in");
    }
    int order;
    if (x && y && x->is_number() && y->is_number()) {
      if (x->is_number_float() || y->is_number_float()) {
        double p = x->get<double>(), q = y->get<double>();
        // NaN has no order, so all four ordering operators give false. Without this check order
        // would be 0, and <= and >= would be true.
        if (std::isnan(p) || std::isnan(q)) return false;
        order = p < q ? -1 : p > q ? 1 : 0;
      } else {
        __int128 p = as_i128(*x), q = as_i128(*y);
        order = p < q ? -1 : p > q ? 1 : 0;
      }
    } else if (x && y && x->is_string() && y->is_string()) {
      // Strings are ordered by bytes, so upper-case ASCII letters sort before lower-case ones.
      order = x->get_ref<const std::string&>().compare(y->get_ref<const std::string&>());
    } else {
      fail("cannot compare " + std::string(type_name(x)) + " and " + type_name(y) + " with '" + op + "'");
      return std::nullopt;
    }
    if (op == "<") return order < 0;
    if (op == "<=") return order <= 0;
    if (op == ">") return order > 0;
    return order >= 0;
  }

  std::optional<bool> contains(const json* container, const json* item) {
    // Membership in an undefined container is false, not an error. For strings it means a
    // substring, for lists an equal element, and for mappings a key.
    if (!container) return false;
    if (container->is_string()) {
      if (!item || !item->is_string()) {
        fail(std::string("'in <string>' needs a string on the left, not ") + type_name(item));
        return std::nullopt;
      }
      return container->get_ref<const std::string&>().find(item->get_ref<const std::string&>()) != std::string::npos;
    }
    if (container->is_array()) {
      for (const auto& element : *container) {
        if (equals(&element, item)) return true;
      }
      return false;
    }
    if (container->is_object()) return item && item->is_string() && container->contains(item->get_ref<const std::string&>());
    fail(std::string("cannot test membership in a value of type ") + type_name(container));
    return std::nullopt;
  }

  Value filter(const Expr& e) {
    // The first kid is the filtered value and the rest are the arguments, in parameter order.
    Value v = eval(e.kids[0]);
    std::vector<Value> args;
    args.reserve(e.kids.size() - 1);
    for (std::size_t i = 1; i < e.kids.size(); ++i) args.push_back(eval(e.kids[i]));
    if (error) return Value();
    if (e.builtin) return e.builtin->fn(*this, v, args);

    std::vector<json> plain;
    plain.reserve(args.size());
    // Custom filters receive plain JSON copies, so an undefined argument or input reaches them as
    // null. Built-in filters get the handles and can tell the two apart.
    for (const auto& a : args) plain.push_back(a.defined() ? *a : json());
    try {
      auto r = (*e.custom)(v.defined() ? *v : json(), plain);
      if (!r) return fail("filter '" + e.name + "': " + r.error());
      return Value::own(std::move(*r));
    } catch (const std::exception& ex) {
      return fail("filter '" + e.name + "': " + ex.what());
    }
  }

  const TemplateOptions& opt_;
  const json& context_;
  // The last entry is the innermost scope.
  std::vector<Scope> scopes_;
  std::size_t line_ = 0;
  std::size_t text_used_ = 0;
  std::uint64_t steps_ = 0;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Built-in filters

Value filter_length(Renderer& r, const Value& v, std::span<const Value>) {
  if (!v.defined()) return r.integer(0);
  // Counts characters, not bytes, in line with indexing, slicing and iteration. Undefined has
  // length 0, while null and numbers fail.
  if (v->is_string()) return r.integer(static_cast<__int128>(characters(v->get_ref<const std::string&>()).size()));
  if (v->is_array() || v->is_object()) return r.integer(static_cast<__int128>(v->size()));
  return r.fail(std::string("a value of type ") + type_name(v.get()) + " has no length");
}

Value filter_trim(Renderer& r, const Value& v, std::span<const Value> args) {
  std::string s = to_text(v.get());
  if (!args[0].defined() || args[0]->is_null()) return r.text_value(std::string(trim_whitespace(s)));
  if (!args[0]->is_string()) return r.fail("trim: the characters to strip must be a string");
  // The argument is a set of characters, not a prefix or suffix: stripping x and y from xxabyx
  // leaves ab.
  auto strip = characters(args[0]->get_ref<const std::string&>());
  auto strippable = [&](std::string_view c) { return std::find(strip.begin(), strip.end(), c) != strip.end(); };
  auto chars = characters(s);
  std::size_t b = 0, e = chars.size();
  while (b < e && strippable(chars[b])) ++b;
  while (e > b && strippable(chars[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) out += chars[i];
  return r.text_value(std::move(out));
}

Value filter_upper(Renderer& r, const Value& v, std::span<const Value>) { return r.text_value(to_upper(to_text(v.get()))); }
Value filter_lower(Renderer& r, const Value& v, std::span<const Value>) { return r.text_value(to_lower(to_text(v.get()))); }

Value filter_join(Renderer& r, const Value& v, std::span<const Value> args) {
  if (!v.defined()) return r.text_value("");
  std::string sep = args[0].defined() ? to_text(args[0].get()) : "";
  std::vector<std::string> path;
  if (args[1].defined() && !args[1]->is_null()) {
    std::string attribute = to_text(args[1].get());
    for (std::size_t b = 0;;) {
      auto dot = attribute.find('.', b);
      // For the last part dot is npos, so the count is larger than what is left and substr takes
      // the rest. The attribute a.b gives the path a, b.
      path.push_back(attribute.substr(b, dot - b));
      if (dot == std::string::npos) break;
      b = dot + 1;
    }
  }
  std::string out;
  bool first = true;
  auto add = [&](const json* item) {
    // Follows the path one mapping at a time. A missing step makes the item undefined, which adds
    // no text but keeps its separator: joining n over items with 1, none and 3 by a comma gives
    // 1,,3.
    for (const auto& key : path) {
      if (!item || !item->is_object()) {
        item = nullptr;
        break;
      }
      auto it = item->find(key);
      item = it == item->end() ? nullptr : &*it;
    }
    if (!first) out += sep;
    first = false;
    out += to_text(item);
    // Checked after each item so that an oversized join stops early and is not built in full
    // first.
    return r.fits(out.size());
  };
  if (v->is_array()) {
    for (const auto& item : *v) {
      if (!add(&item)) return Value();
    }
  } else if (v->is_object()) {
    for (const auto& [key, item] : v->items()) {
      json k(key);
      if (!add(&k)) return Value();
    }
  } else if (v->is_string()) {
    for (auto c : characters(v->get_ref<const std::string&>())) {
      json k = std::string(c);
      if (!add(&k)) return Value();
    }
  } else {
    return r.fail(std::string("join: cannot join a value of type ") + type_name(v.get()));
  }
  return r.text_value(std::move(out));
}

Value filter_default(Renderer& r, const Value& v, std::span<const Value> args) {
  // By default only undefined is replaced, so 0 stays 0 and null stays null. With a true second
  // argument any false value is replaced, and 0 with default 5 gives 5.
  bool use_default = !v.defined() || (truthy(args[1].get()) && !truthy(v.get()));
  if (!use_default) return v;
  return args[0].defined() ? args[0] : r.text_value("");
}

Value filter_replace(Renderer& r, const Value& v, std::span<const Value> args) {
  std::string s = to_text(v.get());
  std::string from = to_text(args[0].get());
  std::string to = to_text(args[1].get());
  // A negative count means no limit, and a count of 0 replaces nothing.
  std::int64_t count = -1;
  if (args[2].defined() && !args[2]->is_null()) {
    auto c = as_int(*args[2]);
    if (!c) return r.fail("replace: the count must be an integer");
    count = *c;
  }
  std::string out;
  std::int64_t done = 0;
  auto limit_reached = [&] { return count >= 0 && done >= count; };
  // Needs its own branch, because an empty search text would match without moving pos and the loop
  // further down would not end. Replacing it in ab by - gives -a-b-, or -a-b with a count of 2.
  if (from.empty()) {
    // Like Python: the replacement goes before every character and at the end.
    for (auto c : characters(s)) {
      if (!limit_reached()) {
        out += to;
        ++done;
      }
      out += c;
      if (!r.fits(out.size())) return Value();
    }
    if (!limit_reached()) out += to;
    return r.text_value(std::move(out));
  }
  std::size_t pos = 0;
  while (!limit_reached()) {
    auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    // The search goes on after the match in the source, so matches do not overlap and replacement
    // text is not searched again: replacing aa by b in aaa gives ba.
    pos = hit + from.size();
    ++done;
    if (!r.fits(out.size())) return Value();
  }
  out.append(s, pos);
  return r.text_value(std::move(out));
}

Value end_item(Renderer& r, const Value& v, bool first) {
  // Undefined and empty inputs give undefined, so a following default filter can supply a value.
  // Mappings give a key, as iteration does.
  if (!v.defined()) return Value();
  if (v->is_array()) {
    if (v->empty()) return Value();
    return v.child(first ? v->front() : v->back());
  }
  if (v->is_object()) {
    if (v->empty()) return Value();
    return Value::own(json(first ? v->begin().key() : std::prev(v->end()).key()));
  }
  if (v->is_string()) {
    auto chars = characters(v->get_ref<const std::string&>());
    if (chars.empty()) return Value();
    return Value::own(json(std::string(first ? chars.front() : chars.back())));
  }
  return r.fail(std::string(first ? "first" : "last") + ": a value of type " + type_name(v.get()) + " has no items");
}

Value filter_first(Renderer& r, const Value& v, std::span<const Value>) { return end_item(r, v, true); }
Value filter_last(Renderer& r, const Value& v, std::span<const Value>) { return end_item(r, v, false); }

Value filter_tojson(Renderer& r, const Value& v, std::span<const Value> args) {
  if (!v.defined()) return r.fail("tojson: cannot convert an undefined value");
  if (args[0].defined() && !args[0]->is_null()) {
    auto indent = as_int(*args[0]);
    // The upper bound also makes the conversion to int below lossless.
    if (!indent || *indent < 0 || *indent > 64) return r.fail("tojson: the indent must be an integer from 0 to 64");
    return r.text_value(dump_json(*v, static_cast<int>(*indent)));
  }
  std::string out;
  append_spaced_json(out, *v);
  return r.text_value(std::move(out));
}

Value filter_string(Renderer& r, const Value& v, std::span<const Value>) {
  // A string is passed on as the same handle, without copying it or charging the text budget
  // again.
  if (v.defined() && v->is_string()) return v;
  return r.text_value(to_text(v.get()));
}

// The functions index args by parameter position without checking its size, so the argument list
// must hold an entry, possibly undefined, for each named parameter. The first number in an entry
// matches its count of parameter names.
constexpr BuiltinFilter kFilters[] = {
    {"length", {}, 0, 0, filter_length},
    {"trim", {"chars"}, 1, 0, filter_trim},
    {"upper", {}, 0, 0, filter_upper},
    {"lower", {}, 0, 0, filter_lower},
    {"join", {"d", "attribute"}, 2, 0, filter_join},
    {"default", {"default_value", "boolean"}, 2, 0, filter_default},
    {"replace", {"old", "new", "count"}, 3, 2, filter_replace},
    {"first", {}, 0, 0, filter_first},
    {"last", {}, 0, 0, filter_last},
    {"tojson", {"indent"}, 1, 0, filter_tojson},
    {"string", {}, 0, 0, filter_string},
};

}  // namespace

// The pointer leads into the constant table and stays valid for the whole run. Null means there is
// no built-in filter of that name.
const BuiltinFilter* find_filter(std::string_view name) {
  for (const auto& f : kFilters) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TestFn find_test(std::string_view name) {
  for (const auto& t : kTests) {
    if (t.name == name) return t.fn;
  }
  return nullptr;
}

std::expected<std::string, TemplateError> render_nodes(const std::vector<Node>& body, const TemplateOptions& options,
                                                       const json& context) {
  // A fresh renderer per call means that scopes and both budgets start empty.
  Renderer r(options, context);
  r.render(body);
  // On failure the text rendered so far is dropped and only the error is returned.
  if (r.error) return std::unexpected(std::move(*r.error));
  return std::move(r.out);
}

}  // namespace zelvo_common::template_detail
