#include "platform/code_page.hpp"

#include <array>
#include <cerrno>
#include <utility>

#include <iconv.h>

#include "platform/environment.hpp"

namespace platform {
namespace {

// One code page: its Windows number, the names glibc's iconv knows it by (tried in order; the
// first is the vendor's own table where glibc has one, so that bytes such as 0x80 of code page
// 936 mean what they mean there), and the character set names of locales that stand for it,
// written as charset_key gives them.
struct CodePageEntry {
  std::uint32_t number;
  std::array<std::string_view, 4> iconv_names;  // unused places are empty
  std::array<std::string_view, 6> charsets;
};

constexpr CodePageEntry kCodePages[] = {
    {437, {"CP437", "IBM437"}, {"CP437", "IBM437"}},
    {850, {"CP850", "IBM850"}, {"CP850", "IBM850"}},
    {866, {"CP866", "IBM866"}, {"CP866", "IBM866"}},
    {874, {"CP874", "WINDOWS-874"}, {"CP874", "WINDOWS874", "TIS620", "TIS6200"}},
    {932, {"CP932", "MS932", "WINDOWS-31J"}, {"SHIFTJIS", "SJIS", "CP932", "MS932", "WINDOWS31J", "MSKANJI"}},
    {936, {"CP936", "MS936", "WINDOWS-936", "GBK"}, {"GBK", "GB2312", "CP936", "MS936", "WINDOWS936", "EUCCN"}},
    {949, {"CP949", "UHC"}, {"EUCKR", "CP949", "UHC", "MSCP949", "KSC5601"}},
    {950, {"CP950", "BIG5"}, {"BIG5", "CP950"}},
    {1250, {"CP1250", "WINDOWS-1250"}, {"CP1250", "WINDOWS1250"}},
    {1251, {"CP1251", "WINDOWS-1251"}, {"CP1251", "WINDOWS1251"}},
    {1252, {"CP1252", "WINDOWS-1252"}, {"CP1252", "WINDOWS1252"}},
    {1253, {"CP1253", "WINDOWS-1253"}, {"CP1253", "WINDOWS1253"}},
    {1254, {"CP1254", "WINDOWS-1254"}, {"CP1254", "WINDOWS1254"}},
    {1255, {"CP1255", "WINDOWS-1255"}, {"CP1255", "WINDOWS1255"}},
    {1256, {"CP1256", "WINDOWS-1256"}, {"CP1256", "WINDOWS1256"}},
    {1257, {"CP1257", "WINDOWS-1257"}, {"CP1257", "WINDOWS1257"}},
    {1258, {"CP1258", "WINDOWS-1258"}, {"CP1258", "WINDOWS1258"}},
    {20866, {"KOI8-R"}, {"KOI8R"}},
    {20932, {"EUC-JP"}, {"EUCJP", "UJIS"}},
    {21866, {"KOI8-U"}, {"KOI8U"}},
    {28591, {"ISO-8859-1"}, {"ISO88591", "LATIN1"}},
    {28592, {"ISO-8859-2"}, {"ISO88592", "LATIN2"}},
    {28593, {"ISO-8859-3"}, {"ISO88593"}},
    {28594, {"ISO-8859-4"}, {"ISO88594"}},
    {28595, {"ISO-8859-5"}, {"ISO88595"}},
    {28596, {"ISO-8859-6"}, {"ISO88596"}},
    {28597, {"ISO-8859-7"}, {"ISO88597"}},
    {28598, {"ISO-8859-8"}, {"ISO88598"}},
    {28599, {"ISO-8859-9"}, {"ISO88599", "LATIN5"}},
    {28603, {"ISO-8859-13"}, {"ISO885913"}},
    {28605, {"ISO-8859-15"}, {"ISO885915", "LATIN9"}},
    {54936, {"GB18030"}, {"GB18030"}},
};

// A character set name as the table holds it: letters and digits only, upper case, as glibc
// itself compares codeset names ("utf-8", "UTF8" and "utf_8" are one name).
std::string charset_key(std::string_view charset) {
  std::string key;
  key.reserve(charset.size());
  for (char c : charset) {
    if (c >= 'a' && c <= 'z') {
      key += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      key += c;
    }
  }
  return key;
}

const CodePageEntry* find_entry(std::uint32_t number) {
  for (const auto& entry : kCodePages) {
    if (entry.number == number) return &entry;
  }
  return nullptr;
}

class Converter {
 public:
  explicit Converter(iconv_t cd) : cd_(cd) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() { ::iconv_close(cd_); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// A converter between UTF-8 and the code page, in the direction asked; the first of the code
// page's names that this system's iconv knows.
std::expected<iconv_t, CodePageError> open_converter(std::uint32_t code_page, bool to_code_page) {
  const auto* entry = find_entry(code_page);
  if (entry == nullptr) return std::unexpected(CodePageError::Unsupported);
  for (auto name : entry->iconv_names) {
    if (name.empty()) break;
    const std::string other(name);
    const iconv_t cd = to_code_page ? ::iconv_open(other.c_str(), "UTF-8") : ::iconv_open("UTF-8", other.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) return cd;
  }
  return std::unexpected(CodePageError::Unsupported);
}

// Why a conversion stopped: the converter found no mapping for the input at `offset`, or it could
// only convert approximately (iconv counts such conversions; both count as a refusal here), or
// the input ends in the middle of a sequence.
struct ConvertFailure {
  enum class Kind : std::uint8_t { NoMapping, Approximate, Truncated } kind;
  std::size_t offset = 0;
};

std::expected<std::string, ConvertFailure> convert(iconv_t cd, std::string_view input) {
  std::string out;
  out.resize(input.size() + input.size() / 2 + 16);
  char* in_ptr = const_cast<char*>(input.data());
  std::size_t in_left = input.size();
  std::size_t used = 0;
  bool flushing = false;
  for (;;) {
    char* out_ptr = out.data() + used;
    std::size_t out_left = out.size() - used;
    const std::size_t r = flushing ? ::iconv(cd, nullptr, nullptr, &out_ptr, &out_left)
                                   : ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    used = static_cast<std::size_t>(out_ptr - out.data());
    if (r == static_cast<std::size_t>(-1)) {
      const auto offset = static_cast<std::size_t>(in_ptr - input.data());
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      if (errno == EILSEQ) return std::unexpected(ConvertFailure{ConvertFailure::Kind::NoMapping, offset});
      return std::unexpected(ConvertFailure{ConvertFailure::Kind::Truncated, offset});
    }
    if (r != 0) return std::unexpected(ConvertFailure{ConvertFailure::Kind::Approximate, 0});
    if (flushing) break;
    flushing = true;  // a stateful encoding may still owe its closing shift sequence
  }
  out.resize(used);
  return out;
}

// True when the text begins with one well-formed UTF-8 sequence (a scalar value in its shortest
// form), which is what a converter from UTF-8 refusing at that point could not map.
bool starts_with_utf8_char(std::string_view text) {
  if (text.empty()) return false;
  const auto c = static_cast<unsigned char>(text[0]);
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (c < 0x80) return true;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (text.size() < len) return false;
  for (std::size_t k = 1; k < len; ++k) {
    const auto d = static_cast<unsigned char>(text[k]);
    if ((d & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (d & 0x3F);
  }
  return cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

}  // namespace

std::optional<std::uint32_t> charset_code_page(std::string_view charset) {
  const auto key = charset_key(charset);
  if (key.empty()) return std::nullopt;
  for (const auto& entry : kCodePages) {
    for (auto name : entry.charsets) {
      if (name == key) return entry.number;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> locale_code_page(std::string_view locale) {
  const auto dot = locale.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto charset = locale.substr(dot + 1);
  charset = charset.substr(0, charset.find('@'));
  return charset_code_page(charset);
}

std::optional<std::uint32_t> legacy_code_page() {
  // The order in which the C library itself decides the character class of a locale.
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto value = get_env(name);
    if (value && !value->empty()) return locale_code_page(*value);
  }
  return std::nullopt;
}

std::expected<std::string, CodePageError> code_page_to_utf8(std::uint32_t code_page, std::string_view bytes) {
  auto cd = open_converter(code_page, false);
  if (!cd) return std::unexpected(cd.error());
  const Converter converter(*cd);
  auto text = convert(converter.get(), bytes);
  if (!text) return std::unexpected(CodePageError::InvalidInput);
  return std::move(*text);
}

std::expected<std::string, CodePageError> utf8_to_code_page(std::uint32_t code_page, std::string_view text) {
  auto cd = open_converter(code_page, true);
  if (!cd) return std::unexpected(cd.error());
  const Converter converter(*cd);
  auto bytes = convert(converter.get(), text);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().kind) {
    case ConvertFailure::Kind::Approximate:
      return std::unexpected(CodePageError::Unrepresentable);
    case ConvertFailure::Kind::NoMapping:
      // The converter stops at bytes that are not UTF-8 as it stops at a character it cannot map.
      return std::unexpected(starts_with_utf8_char(text.substr(bytes.error().offset)) ? CodePageError::Unrepresentable
                                                                                       : CodePageError::InvalidInput);
    case ConvertFailure::Kind::Truncated:
      break;
  }
  return std::unexpected(CodePageError::InvalidInput);
}

}  // namespace platform
