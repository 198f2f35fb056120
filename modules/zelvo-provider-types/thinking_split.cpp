#include "zelvo-provider-types/thinking_split.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

// The rules, for a whole text scanned from the left, at each '<':
//  - A thinking tag: "<think" or "<thinking" (ASCII, any case) then a blank, '/' or '>' and on to
//    the first '>' outside quotes (opening; self-closing when the last non-blank before it is
//    '/'), or "</think" / "</thinking", blanks, '>' (closing, a tag only inside thinking). A tag of
//    more than kMaxTagBytes is text, and scanning goes on after it.
//  - Otherwise, when a '>' outside quotes follows anywhere later, the '<' is text.
//  - Otherwise, when the rest of the text is a tag begun: '<', a prefix of "thinking" (any case,
//    the Kelvin sign matching 'k'), then nothing, "/" or white space and anything, or the same
//    after "</" with only white space after it, all of the rest is text.
//  - Otherwise the '<' is text.
//
// Streamed, most '<'s are decided within a few bytes. Two kinds wait for a '>' outside quotes
// counted from the '<' (a fork): "<thi " (a name prefix and white space; text when the '>' comes,
// and then the text after it is scanned, but when none comes the whole rest is text) and
// "<think/..." (a tag when the '>' comes, else text that is scanned on). The scanner reads on past
// a fork as if the fork were text; its pieces are emitted while they are text that either outcome
// emits alike, and held back from the first tag after an undecided fork (only a quote that the
// fork saw open keeps it undecided past that tag's '>', so only then can more than kMaxTagBytes
// wait, up to the end of the reply). A fork decided as a tag drops what the scanner made after
// it. Forks in the same quoting stay in step and are decided together, so a few per quoting say
// all that can matter.

namespace zelvo_provider_types {
namespace {

// Longest tag, and longest text held back while a tag may still complete.
constexpr std::uint64_t kMaxTagBytes = 8192;
constexpr std::string_view kName = "thinking";  // "think" is its first five letters

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }
bool is_full_name(std::size_t letters) { return letters == 5 || letters == 8; }

// The characters after a name prefix that the begun-tag rule tells apart, beyond ASCII: Unicode
// white space and the Kelvin sign.
constexpr std::string_view kKelvin = "\xE2\x84\xAA";
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

enum class CharKind : std::uint8_t { Space, Kelvin, Other, Cut };
struct NameChar {
  CharKind kind;
  std::size_t size;
};

// The character at the start of `rest`, a byte not below 0x80; Cut when the received text ends
// inside one of the sequences above. Bytes of any other kind, valid or not, are Other.
NameChar wide_char(std::string_view rest, bool at_end) {
  auto match = [&](std::string_view seq) -> std::optional<bool> {
    const std::size_t n = std::min(rest.size(), seq.size());
    if (rest.substr(0, n) != seq.substr(0, n)) return false;
    if (n == seq.size()) return true;
    return at_end ? std::optional<bool>(false) : std::nullopt;
  };
  bool cut = false;
  auto check = [&](std::string_view seq) {
    const auto m = match(seq);
    if (!m) cut = true;
    return m.value_or(false);
  };
  if (check(kKelvin)) return {CharKind::Kelvin, kKelvin.size()};
  for (std::string_view seq : kWideSpaces) {
    if (check(seq)) return {CharKind::Space, seq.size()};
  }
  return {cut ? CharKind::Cut : CharKind::Other, 1};
}

// Bytes that change anything: in text, '<'; inside a tag, quotes and '>'; in text with forks
// waiting, all four.
using Stops = std::array<bool, 256>;
constexpr Stops stops(std::string_view bytes) {
  Stops out{};
  for (char c : bytes) out[static_cast<unsigned char>(c)] = true;
  return out;
}
constexpr Stops kTextStops = stops("<");
constexpr Stops kTagStops = stops("'\">");
constexpr Stops kForkStops = stops("<'\">");

}  // namespace

std::uint64_t ThinkingTagSplitter::next_stop(const std::array<bool, 256>& stops) const {
  const char* const begin = pending_.data();
  const char* at = begin + (scan_ - base_);
  const char* const end = begin + pending_.size();
  if (&stops == &kTextStops) {
    const void* lt = std::memchr(at, '<', static_cast<std::size_t>(end - at));
    at = lt != nullptr ? static_cast<const char*>(lt) : end;
  } else {
    while (at != end && !stops[static_cast<unsigned char>(*at)]) ++at;
  }
  return base_ + static_cast<std::uint64_t>(at - begin);
}

void ThinkingTagSplitter::cut(std::uint64_t end) {
  if (run_ < end) pieces_.push_back(Piece{run_, end, Effect::Text});
  run_ = std::max(run_, end);
}

void ThinkingTagSplitter::add_tag(std::uint64_t begin, std::uint64_t end, Effect effect) {
  cut(begin);
  pieces_.push_back(Piece{begin, end, effect});
  run_ = end;
  if (effect == Effect::Open) ++scan_depth_;
  if (effect == Effect::Close && scan_depth_ > 0) --scan_depth_;
}

void ThinkingTagSplitter::drop_pieces_from(std::uint64_t begin) {
  while (!pieces_.empty() && pieces_.back().begin >= begin) pieces_.pop_back();
}

bool ThinkingTagSplitter::self_closing(std::uint64_t gt, std::uint64_t from) const {
  std::uint64_t last = gt;
  while (last > from && is_blank(byte(last - 1))) --last;
  return last > from && byte(last - 1) == '/';
}

void ThinkingTagSplitter::add_fork(bool slash) {
  // Forks with the same quoting are decided at the same '>': after one of each kind a later one
  // changes nothing (an earlier "<t " already makes the rest text at the end, an earlier
  // "<think/" already swallows it at the '>').
  std::size_t unquoted = 0;
  bool other_kind = true;
  for (const Fork& f : forks_) {
    if (f.quote != 0) continue;
    ++unquoted;
    other_kind = f.slash != slash;
  }
  if (unquoted > 1 || (unquoted == 1 && !other_kind)) return;
  cut(tag_);
  forks_.push_back(Fork{tag_, slash, 0, scan_depth_});
}

bool ThinkingTagSplitter::close_forks(std::uint64_t gt) {
  for (std::size_t i = 0; i < forks_.size();) {
    if (forks_[i].quote != 0) {
      ++i;
      continue;
    }
    if (!forks_[i].slash) {
      // A '>' follows: the '<' was text, as the scanner took it.
      forks_.erase(forks_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // "<think/..." ends here: everything the scanner made after the '<' lies inside the tag.
    const Fork fork = forks_[i];
    forks_.resize(i);
    const std::uint64_t from = std::max(fork.at, emitted_);
    drop_pieces_from(from);
    scan_depth_ = fork.depth;
    run_ = from;
    if (gt + 1 - fork.at <= kMaxTagBytes) {
      add_tag(fork.at, gt + 1, self_closing(gt, fork.at + 1) ? Effect::Drop : Effect::Open);
    } else {
      cut(gt + 1);
    }
    mode_ = Mode::Text;
    scan_ = gt + 1;
    fed_ = gt + 1;
    return true;
  }
  return false;
}

bool ThinkingTagSplitter::feed_forks(std::uint64_t pos) {
  const unsigned char c = byte(pos);
  if (c == '>') return close_forks(pos);
  if (c == '\'' || c == '"') {
    for (Fork& f : forks_) {
      if (f.quote == 0) {
        f.quote = static_cast<char>(c);
      } else if (f.quote == static_cast<char>(c)) {
        f.quote = 0;
      }
    }
  }
  return false;
}

bool ThinkingTagSplitter::step_open_name(bool at_end) {
  const unsigned char c = byte(scan_);
  if (c >= 0x80) {
    const auto ch = wide_char(std::string_view(pending_).substr(scan_ - base_), at_end);
    if (ch.kind == CharKind::Cut) return false;
    if (ch.kind == CharKind::Kelvin && matched_ < kName.size() && kName[matched_] == 'k') {
      ++matched_;
      ascii_name_ = false;
      scan_ += ch.size;
      return true;
    }
    if (ch.kind == CharKind::Space) {
      add_fork(false);
      scan_ += ch.size;
      mode_ = Mode::Text;
    } else {
      take_as_text(c);
    }
    return true;
  }
  if (is_letter(c)) {
    if (matched_ < kName.size() && lower(c) == kName[matched_]) {
      ++matched_;
    } else {
      mode_ = Mode::Text;
    }
    ++scan_;
    return true;
  }
  const bool tag_name = ascii_name_ && is_full_name(matched_);
  if (tag_name && c == '>') {
    add_tag(tag_, scan_ + 1, Effect::Open);
  } else if (tag_name && is_blank(c)) {
    mode_ = Mode::OpenAttributes;
    quote_ = 0;
    ++scan_;
    return true;
  } else if (tag_name && c == '/') {
    add_fork(true);
  } else if (c == ' ' || (c >= '\t' && c <= '\r')) {
    add_fork(false);
  } else {
    take_as_text(c);
    return true;
  }
  mode_ = Mode::Text;
  ++scan_;
  return true;
}

void ThinkingTagSplitter::take_as_text(unsigned char c) {
  // The byte that ended a tag attempt; it may begin the next one.
  mode_ = c == '<' ? Mode::Less : Mode::Text;
  if (c == '<') tag_ = scan_;
  ++scan_;
}

bool ThinkingTagSplitter::step(bool at_end) {
  const unsigned char c = byte(scan_);
  switch (mode_) {
    case Mode::Text:
      if (c == '<') {
        mode_ = Mode::Less;
        tag_ = scan_;
      }
      ++scan_;
      return true;
    case Mode::OpenAttributes:
    case Mode::SkipTag:
      if (quote_ != 0) {
        if (c == static_cast<unsigned char>(quote_)) quote_ = 0;
      } else if (c == '\'' || c == '"') {
        quote_ = static_cast<char>(c);
      } else if (c == '>') {
        if (mode_ == Mode::OpenAttributes) {
          add_tag(tag_, scan_ + 1, self_closing(scan_, tag_ + 1) ? Effect::Drop : Effect::Open);
        }
        mode_ = Mode::Text;
      }
      ++scan_;
      return true;
    case Mode::Less:
      if (c == '/') {
        // A closing tag outside thinking is text.
        mode_ = scan_depth_ > 0 ? Mode::CloseName : Mode::Text;
        matched_ = 0;
        ++scan_;
      } else if (c == 't' || c == 'T') {
        mode_ = Mode::OpenName;
        matched_ = 1;
        ascii_name_ = true;
        ++scan_;
      } else {
        take_as_text(c);
      }
      return true;
    case Mode::OpenName:
      return step_open_name(at_end);
    case Mode::CloseName:
      if (is_letter(c) && matched_ < kName.size() && lower(c) == kName[matched_]) {
        ++matched_;
        ++scan_;
      } else if (is_full_name(matched_) && c == '>') {
        add_tag(tag_, scan_ + 1, Effect::Close);
        mode_ = Mode::Text;
        ++scan_;
      } else if (is_full_name(matched_) && is_blank(c)) {
        mode_ = Mode::CloseBlanks;
        ++scan_;
      } else {
        take_as_text(c);
      }
      return true;
    case Mode::CloseBlanks:
      if (c == '>') {
        add_tag(tag_, scan_ + 1, Effect::Close);
        ++scan_;
        mode_ = Mode::Text;
      } else if (is_blank(c)) {
        ++scan_;
        // A '>' now would make the tag too long: it is text whatever follows.
        if (scan_ - tag_ >= kMaxTagBytes) mode_ = Mode::Text;
      } else {
        take_as_text(c);
      }
      return true;
  }
  return true;
}

void ThinkingTagSplitter::scan(bool at_end) {
  const std::uint64_t end = received();
  while (scan_ < end) {
    if (mode_ == Mode::Text || mode_ == Mode::OpenAttributes || mode_ == Mode::SkipTag) {
      // Skip to the next byte that changes anything: '<' in text; quotes and '>' inside a tag or
      // while forks wait.
      const std::uint64_t next = next_stop(mode_ != Mode::Text ? kTagStops : forks_.empty() ? kTextStops : kForkStops);
      // A '>' at `next` or later would make this tag too long: it is text.
      if (mode_ == Mode::OpenAttributes && next + 1 - tag_ > kMaxTagBytes) mode_ = Mode::SkipTag;
      scan_ = next;
      fed_ = std::max(fed_, next);
      if (next == end) break;
    }
    if (fed_ <= scan_) {
      fed_ = scan_ + 1;
      if (!forks_.empty() && feed_forks(scan_)) continue;
    }
    if (!step(at_end)) break;
  }
  if (at_end) {
    // A tag still being read is text.
    mode_ = Mode::Text;
  }
  cut(mode_ == Mode::Text || mode_ == Mode::SkipTag ? scan_ : tag_);
}

ThinkingSplit ThinkingTagSplitter::emit(bool at_end) {
  if (at_end) {
    // No '>' will come: a "<think/" fork was text, as scanned; the first "<t " fork left makes
    // the rest text.
    for (const Fork& f : forks_) {
      if (f.slash) continue;
      const std::uint64_t from = std::max(f.at, emitted_);
      drop_pieces_from(from);
      run_ = from;
      cut(received());
      break;
    }
    forks_.clear();
  }
  const std::uint64_t now = received();
  std::uint64_t undecided = UINT64_MAX;  // first fork
  std::uint64_t maybe_tag = UINT64_MAX;  // first "<think/" fork that may still be a tag
  for (const Fork& f : forks_) {
    undecided = std::min(undecided, f.at);
    if (f.slash && now - f.at < kMaxTagBytes) maybe_tag = std::min(maybe_tag, f.at);
  }
  ThinkingSplit out;
  while (!pieces_.empty()) {
    const Piece& p = pieces_.front();
    if (p.begin >= undecided && (p.effect != Effect::Text || p.begin >= maybe_tag)) break;
    switch (p.effect) {
      case Effect::Text:
        (depth_ > 0 ? out.thinking : out.visible).append(pending_, p.begin - base_, p.end - p.begin);
        break;
      case Effect::Open: ++depth_; break;
      case Effect::Close:
        if (depth_ > 0) --depth_;
        break;
      case Effect::Drop: break;
    }
    emitted_ = p.end;
    pieces_.pop_front();
  }
  // Give back emitted bytes once they are at least half of what is kept.
  const std::uint64_t done = emitted_ - base_;
  if (done > 0 && 2 * done >= pending_.size()) {
    pending_.erase(0, done);
    base_ = emitted_;
  }
  if (pending_.capacity() > kMaxTagBytes && pending_.size() <= kMaxTagBytes) pending_.shrink_to_fit();
  return out;
}

ThinkingSplit ThinkingTagSplitter::push(std::string_view chunk) {
  pending_.append(chunk);
  scan(false);
  return emit(false);
}

ThinkingSplit ThinkingTagSplitter::finish() {
  scan(true);
  return emit(true);
}

ThinkingSplit split_thinking_text(std::string_view text) {
  ThinkingTagSplitter splitter;
  ThinkingSplit out = splitter.push(text);
  ThinkingSplit last = splitter.finish();
  out.visible += last.visible;
  out.thinking += last.thinking;
  return out;
}

}  // namespace zelvo_provider_types
