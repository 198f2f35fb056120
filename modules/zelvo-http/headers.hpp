#pragma once

// HTTP header fields as they travel: in order, a name may repeat, and names compare without
// regard to ASCII letter case.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo_http {

// A field name is an HTTP token (letters, digits and !#$%&'*+-.^_`|~), at least one byte long.
bool is_valid_header_name(std::string_view name);
// A field value holds no control byte other than tab (so no CR, LF or NUL) and no DEL.
bool is_valid_header_value(std::string_view value);

bool header_name_equals(std::string_view a, std::string_view b);

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any earlier one of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field, at the place of the first (or at the end).
  void set(std::string name, std::string value);
  // Removes every field of that name; how many were removed.
  std::size_t remove(std::string_view name);

  // The value of the first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  // The values of every field of that name, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  bool operator==(const HttpHeaders&) const = default;

 private:
  std::vector<Field> fields_;
};

}  // namespace zelvo_http
