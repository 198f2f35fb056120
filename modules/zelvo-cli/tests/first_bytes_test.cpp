#include <gtest/gtest.h>

// The test framework brings the C library's regular expressions, whose type names the engine's
// header would define again: its own names here (its functions are C, so nothing else changes).
#define ONIG_ESCAPE_REGEX_T_COLLISION
#define re_registers onig_re_registers
#include <oniguruma.h>
#undef re_registers

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zelvo-cli/session/output/highlight/assets.hpp"
#include "zelvo-cli/session/output/highlight/first_bytes.hpp"

using zelvo_cli::output::highlight::ByteOccurrences;
using zelvo_cli::output::highlight::first_bytes;
using zelvo_cli::output::highlight::FirstBytes;

namespace {

// The bytes of a set below 0x80 as text, with "+high" when every byte from 0x80 is in it too.
std::string describe(const FirstBytes& f) {
  if (f.any) return "any";
  std::string out;
  for (int b = 0; b < 0x80; ++b) {
    if (f.bytes.test(static_cast<std::size_t>(b))) out += static_cast<char>(b);
  }
  bool high = true;
  bool some_high = false;
  for (int b = 0x80; b < 0x100; ++b) {
    high = high && f.bytes.test(static_cast<std::size_t>(b));
    some_high = some_high || f.bytes.test(static_cast<std::size_t>(b));
  }
  if (high) return out + "+high";
  if (some_high) {
    for (int b = 0x80; b < 0x100; ++b) {
      if (f.bytes.test(static_cast<std::size_t>(b))) out += "<" + std::to_string(b) + ">";
    }
  }
  return out;
}

}  // namespace

TEST(FirstBytes, PatternsGiveTheBytesTheirMatchesStartWith) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "a"},
      {"\\b(if|elif|else)\\b", "ei"},
      {"(?<!\\.)\\b(bool|int)\\b", "bi"},
      {"(?=abc)d", "d"},
      {"a?b", "ab"},
      {"a*b", "ab"},
      {"x{0,2}y", "xy"},
      {"a{,3}b", "ab"},
      {"x{2}y", "x"},
      {"a{}", "a"},
      {"\\{", "{"},
      {"\\x41|\\x{7b}", "A{"},
      {"(?i)sel", "Ss+high"},
      {"(?i:a)|b", "Aab+high"},
      {"[0-9]+", "0123456789"},
      {"\\d+", "0123456789+high"},
      {"[-a]", "-a"},
      {"[a-c_]", "_abc"},
      {"\\s*(class)", "\t\n\v\f\r c+high"},
      {"(?x) \\b (def) # the keyword\n", "d"},
      {"(?x)(?-x) a", " "},
      {"(?:^|\\G)\\s*(>>>)", "\t\n\v\f\r >+high"},
      {"(?#note)z", "z"},
      {"\xC3\xA9t\xC3\xA9", "<195>"},
      // What the reading does not follow, or a pattern that may match nothing.
      {"", "any"},
      {"a*", "any"},
      {"(a|)", "any"},
      {"\\b", "any"},
      {".", "any"},
      {"[^a]", "any"},
      {"\\1x", "any"},
      {"(?i)\xC3\xA9", "any"},
      {"[[a-z]&&[^q]]", "any"},
      {"(a", "any"},
      {"a)", "any"},
      {"(?(1)a|b)", "any"},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(describe(first_bytes(pattern)), expected) << pattern;
}

TEST(FirstBytes, OccurrencesTellWhetherAStartingByteIsLeft) {
  const ByteOccurrences occurrences("say if x");
  const FirstBytes keyword = first_bytes("\\b(if|else)\\b");
  EXPECT_TRUE(occurrences.any_at_or_after(keyword, 0));
  EXPECT_TRUE(occurrences.any_at_or_after(keyword, 4));
  EXPECT_FALSE(occurrences.any_at_or_after(keyword, 5));
  EXPECT_FALSE(occurrences.any_at_or_after(first_bytes("z"), 0));
  EXPECT_TRUE(occurrences.any_at_or_after(first_bytes(".*"), 100));
}

namespace {

// Every pattern of a grammar file: the values of "match", "begin", "end" and "while".
void collect_patterns(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (item.is_string() && (key == "match" || key == "begin" || key == "end" || key == "while")) {
        out.push_back(item.get<std::string>());
      } else {
        collect_patterns(item, out);
      }
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect_patterns(item, out);
  }
}

}  // namespace

// The skipping must never lose a match: every match that the engine finds in a set of lines,
// for every pattern of every built-in grammar, starts with a byte of the pattern's set.
TEST(FirstBytes, NoBuiltInGrammarPatternMatchesWhereItsBytesSayItCannot) {
  static const char* const kGrammars[] = {"c",    "cpp-macro", "cpp",    "css",        "diff", "glsl", "go",
                                          "html", "java",      "javascript", "json",  "python", "regexp",
                                          "rust", "shellscript", "sql", "toml",      "typescript", "yaml"};
  std::vector<std::string> lines = {
      "def area(r): return 3.14 * r ** 2  # TODO",
      "#include <vector>\nint main(void) { printf(\"%d\\n\", x->y); }",
      "for f in *.log; do grep -c error \"$f\" | sort -u; done 2>&1 > /dev/null",
      "SELECT id, name FROM users WHERE age >= 21 AND name LIKE 'a%';",
      "{\"name\": \"example\", \"count\": -3.5e+2, \"ok\": true, \"none\": null}",
      "const n = `tmpl ${a + b}` ?? /re[gx]+$/gi; let m = n?.x ?? 0x1F;",
      "fn main() -> Result<(), Box<dyn Error>> { let r#type = 'c'; Ok(()) }",
      "key = \"value\" # note\n[table.sub]\narr = [1, 2, 3]\ndate = 1979-05-27T07:32:00Z",
      "- item: &anchor value\n  other: *anchor\n  text: |\n    folded",
      "+added line\n-removed line\n@@ -1,3 +1,4 @@ fn",
      "<div class=\"x\" id='y'><!-- c --><br/>&amp;</div>",
      "a { color: #fff; margin: 0 auto !important; } @media (max-width: 10px) {}",
      "package main; import \"fmt\"; func main() { fmt.Println(`raw`) }",
      "public static void main(String[] args) throws Exception { @Override }",
      "(?<name>\\d+)|[^a-z]*?\\b\\k<name>",
      "caf\xC3\xA9 na\xC3\xAFve \xE2\x84\xAA \xF0\x9F\x98\x80 \xC5\xBF",
      "\t  \v\f\r",
      "",
  };
  std::string printable;
  for (char c = ' '; c < 0x7f; ++c) printable += c;
  lines.push_back(printable);
  for (char c = ' '; c < 0x7f; ++c) lines.emplace_back(1, c);

  OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
  onig_initialize(encodings, 1);
  OnigRegion* region = onig_region_new();
  std::size_t checked = 0;
  std::size_t narrowed = 0;
  for (const char* name : kGrammars) {
    const auto text = zelvo_cli::output::highlight::embedded_asset(std::string("grammars/") + name + ".json");
    ASSERT_TRUE(text) << name;
    std::vector<std::string> patterns;
    collect_patterns(nlohmann::json::parse(*text), patterns);
    for (const auto& pattern : patterns) {
      OnigRegex regex = nullptr;
      OnigErrorInfo info;
      const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
      if (onig_new(&regex, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA,
                   &info) != ONIG_NORMAL) {
        continue;  // the tokenizer does not use a pattern that does not compile either
      }
      const FirstBytes first = first_bytes(pattern);
      if (!first.any) ++narrowed;
      for (const auto& line : lines) {
        const ByteOccurrences occurrences(line);
        const auto* begin = reinterpret_cast<const OnigUChar*>(line.data());
        const auto* end = begin + line.size();
        for (std::size_t from = 0; from <= line.size();) {
          const int at = onig_search(regex, begin, end, begin + from, end, region, ONIG_OPTION_NONE);
          if (at < 0) break;
          ++checked;
          EXPECT_TRUE(occurrences.any_at_or_after(first, static_cast<std::size_t>(at)))
              << name << ": " << pattern << " matches at " << at << " in " << line;
          EXPECT_TRUE(occurrences.any_at_or_after(first, from)) << name << ": " << pattern << " in " << line;
          from = static_cast<std::size_t>(at) + 1;
        }
      }
      onig_free(regex);
    }
  }
  onig_region_free(region, 1);
  EXPECT_GT(checked, 1000U);
  // Most patterns start with something definite; a reading that gave up on all would pass above.
  EXPECT_GT(narrowed, 1000U);
}
