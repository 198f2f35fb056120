/*
 * Validates header names and values and keeps the fields in one vector, in the order they were
 * added. Lookup, replacement and removal walk that vector and compare names through
 * header_name_equals, so the spelling given is kept while case is ignored.
 */
#include "zelvo-http/headers.hpp"

#include <algorithm>

namespace zelvo_http {

namespace {

// Written out for ASCII, so the process locale has no influence on how names compare.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kOthers = "!#$%&'*+-.^_`|~";
  return kOthers.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_byte(static_cast<unsigned char>(c));
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fall under
    // the 0x20 test; as unsigned values they are accepted.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

bool header_name_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    return lower(x) == lower(y);
  });
}

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return header_name_equals(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  // The parameter has been moved from by now, so the remaining fields are compared with the stored
  // name. That field stays in place while the ones behind it are shifted.
  const std::string_view kept = first->first;
  auto rest = std::remove_if(std::next(first), fields_.end(),
                             [&](const Field& f) { return header_name_equals(f.first, kept); });
  fields_.erase(rest, fields_.end());
}

std::size_t HttpHeaders::remove(std::string_view name) {
  return std::erase_if(fields_, [&](const Field& f) { return header_name_equals(f.first, name); });
}

// The view points into the stored field, so it must not be used after the list is changed or
// destroyed.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (header_name_equals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (header_name_equals(n, name)) out.emplace_back(v);
  }
  return out;
}

}  // namespace zelvo_http
