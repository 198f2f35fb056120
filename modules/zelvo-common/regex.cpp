/*
 * Wraps Oniguruma so that UTF-8 patterns can be compiled, searched and used for replacement.
 * Compiling yields a handle held through a shared pointer, and searches run it against a match
 * region kept per thread. The search methods copy byte offsets out of that region before
 * returning, and both replace methods build on search. A match holds offsets rather than text, so
 * reading a group needs the same text that was searched.
 */
#include "zelvo-common/regex.hpp"

#include <mutex>
#include <stdexcept>

#include <oniguruma.h>

namespace zelvo_common {

struct Regex::Impl {
  regex_t* re = nullptr;
  ~Impl() {
    if (re != nullptr) onig_free(re);
  }
};

namespace {
void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// Reads one digit after '$', so "$12" means group 1 followed by a literal 2. A group that is unset
// or out of range adds nothing, and a '$' with no digit after it is kept as is.
std::string expand(std::string_view text, const Regex::Match& m, std::string_view replacement) {
  std::string out;
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
      auto g = static_cast<std::size_t>(replacement[i + 1] - '0');
      if (auto s = m.group(text, g)) out += *s;
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}
}  // namespace

std::optional<std::string_view> Regex::Match::group(std::string_view text, std::size_t i) const {
  // An npos start marks a group that took no part in the match, as distinct from one that matched
  // empty text.
  if (i >= groups.size() || groups[i].first == std::string_view::npos) return std::nullopt;
  return text.substr(groups[i].first, groups[i].second - groups[i].first);
}

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  ensure_initialized();
  auto impl = std::make_shared<Impl>();
  OnigErrorInfo einfo;
  auto p = reinterpret_cast<const UChar*>(pattern.data());
  int r = onig_new(&impl->re, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                   ONIG_SYNTAX_PERL_NG, &einfo);
  if (r != ONIG_NORMAL) {
    UChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, r, &einfo);
    // A null handle keeps the destructor from calling onig_free after a failed compile.
    impl->re = nullptr;
    return std::unexpected(std::string(reinterpret_cast<char*>(buf)));
  }
  Regex rx;
  rx.impl_ = std::move(impl);
  return rx;
}

Regex Regex::must(std::string_view pattern) {
  auto r = compile(pattern);
  if (!r) throw std::logic_error("invalid built-in regular expression " + std::string(pattern) + ": " + r.error());
  return std::move(*r);
}

namespace {

// One match region per thread, reused by every search on it.
OnigRegion* thread_region() {
  struct Holder {
    OnigRegion* region = onig_region_new();
    ~Holder() { onig_region_free(region, 1); }
  };
  thread_local Holder holder;
  return holder.region;
}

}  // namespace

// The result points into the thread's region, so the next search on this thread overwrites it. A
// start equal to the text size is allowed, which lets an empty match be found at the end.
const OnigRegion* Regex::run(std::string_view text, std::size_t start) const {
  if (start > text.size()) return nullptr;
  OnigRegion* region = thread_region();
  auto s = reinterpret_cast<const UChar*>(text.data());
  auto end = s + text.size();
  // Passing the whole text plus a start position lets lookbehind see earlier bytes and keeps
  // offsets relative to the text's beginning.
  int r = onig_search(impl_->re, s, end, s + start, end, region, ONIG_OPTION_NONE);
  return r >= 0 ? region : nullptr;
}

std::optional<Regex::Match> Regex::search(std::string_view text, std::size_t start) const {
  const OnigRegion* region = run(text, start);
  if (region == nullptr) return std::nullopt;
  Match m;
  m.groups.reserve(static_cast<std::size_t>(region->num_regs));
  for (int i = 0; i < region->num_regs; ++i) {
    if (region->beg[i] == ONIG_REGION_NOTPOS) {
      m.groups.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      m.groups.emplace_back(static_cast<std::size_t>(region->beg[i]), static_cast<std::size_t>(region->end[i]));
    }
  }
  return m;
}

std::optional<std::pair<std::size_t, std::size_t>> Regex::find(std::string_view text, std::size_t start) const {
  const OnigRegion* region = run(text, start);
  if (region == nullptr) return std::nullopt;
  return std::pair{static_cast<std::size_t>(region->beg[0]), static_cast<std::size_t>(region->end[0])};
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out;
  std::size_t pos = 0;
  // With pattern "x*", text "ab" and replacement "-", empty matches at 0, 1 and 2 give "-a-b-".
  while (pos <= text.size()) {
    auto m = search(text, pos);
    if (!m) break;
    out.append(text.substr(pos, m->begin() - pos));
    out += expand(text, *m, replacement);
    if (m->end() == m->begin()) {
      // An empty match: copy one byte so that the scan moves on.
      if (m->end() < text.size()) out += text[m->end()];
      pos = m->end() + 1;
    } else {
      pos = m->end();
    }
  }
  // After an empty match at the end, pos is size + 1, and substr would throw without this check.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string Regex::replace_first(std::string_view text, std::string_view replacement) const {
  auto m = search(text);
  if (!m) return std::string(text);
  std::string out(text.substr(0, m->begin()));
  out += expand(text, *m, replacement);
  out.append(text.substr(m->end()));
  return out;
}

}  // namespace zelvo_common
