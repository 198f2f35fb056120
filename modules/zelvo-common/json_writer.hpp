#pragma once

// One way to write a record, three outputs: compact text, indented text (two spaces per level)
// and a generic value. A record's writer calls these methods once; the writer it is given
// decides the output, so the three forms always agree on members, values and order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo_common {

class JsonWriter {
 public:
  virtual ~JsonWriter() = default;

  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void integer(std::int64_t i) = 0;
  virtual void unsigned_integer(std::uint64_t u) = 0;
  // A value that is not finite is written as null.
  virtual void floating(double d) = 0;
  virtual void string(std::string_view s) = 0;
  // A generic value, written whole.
  virtual void value(const nlohmann::ordered_json& v) = 0;

  // Conveniences for "key then value".
  void member(std::string_view name, std::string_view s) {
    key(name);
    string(s);
  }
  void member(std::string_view name, const char* s) { member(name, std::string_view(s)); }
  void member(std::string_view name, const std::string& s) { member(name, std::string_view(s)); }
  void member(std::string_view name, bool b) {
    key(name);
    boolean(b);
  }
  void member(std::string_view name, std::int32_t i) {
    key(name);
    integer(i);
  }
  void member(std::string_view name, std::int64_t i) {
    key(name);
    integer(i);
  }
  void member(std::string_view name, std::uint64_t u) {
    key(name);
    unsigned_integer(u);
  }
  void member(std::string_view name, double d) {
    key(name);
    floating(d);
  }
  void member(std::string_view name, const nlohmann::ordered_json& v) {
    key(name);
    value(v);
  }
  // Written only when present.
  template <class T>
  void member_if(std::string_view name, const std::optional<T>& v) {
    if (v) member(name, *v);
  }
  // Written as null when absent.
  template <class T>
  void member_or_null(std::string_view name, const std::optional<T>& v) {
    if (v) {
      member(name, *v);
    } else {
      key(name);
      null();
    }
  }
  // A value with its own `write_json(JsonWriter&, const T&)`, written as null when absent.
  template <class T>
  void write_or_null(std::string_view name, const std::optional<T>& v) {
    key(name);
    if (v) {
      write_json(*this, *v);
    } else {
      null();
    }
  }
};

// Writes JSON text into a string, compact or indented.
class TextJsonWriter final : public JsonWriter {
 public:
  TextJsonWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void begin_object() override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void key(std::string_view name) override;
  void null() override;
  void boolean(bool b) override;
  void integer(std::int64_t i) override;
  void unsigned_integer(std::uint64_t u) override;
  void floating(double d) override;
  void string(std::string_view s) override;
  void value(const nlohmann::ordered_json& v) override;

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent();

  struct Level {
    bool empty = true;
  };
  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> levels_;
};

// Builds a generic value.
class ValueJsonWriter final : public JsonWriter {
 public:
  void begin_object() override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void key(std::string_view name) override;
  void null() override;
  void boolean(bool b) override;
  void integer(std::int64_t i) override;
  void unsigned_integer(std::uint64_t u) override;
  void floating(double d) override;
  void string(std::string_view s) override;
  void value(const nlohmann::ordered_json& v) override;

  nlohmann::ordered_json take() { return std::move(root_); }

 private:
  void put(nlohmann::ordered_json v);
  nlohmann::ordered_json root_;
  std::vector<nlohmann::ordered_json*> stack_;
  std::string pending_key_;
};

// Shortest text that reads back to the same double; integral values keep ".0".
std::string format_json_double(double d);
// Appends `s` as a JSON string literal; bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// The compact text of a JSON value: what a request body is sent as. Unlike the value's own
// dump it never throws: bytes that are not UTF-8 become U+FFFD.
std::string compact_json_text(const nlohmann::ordered_json& v);

// Text and value forms of anything that has a `write_json(JsonWriter&, const T&)`.
template <class T>
std::string to_compact_json(const T& v) {
  std::string out;
  TextJsonWriter w(out, false);
  write_json(w, v);
  return out;
}
template <class T>
std::string to_pretty_json(const T& v) {
  std::string out;
  TextJsonWriter w(out, true);
  write_json(w, v);
  return out;
}
template <class T>
nlohmann::ordered_json to_json_value(const T& v) {
  ValueJsonWriter w;
  write_json(w, v);
  return w.take();
}

}  // namespace zelvo_common
