/*
 * Checks the template engine from source text to final output, mostly with tables that pair a
 * template and a JSON context with the exact text or error message expected. `render_or_error`
 * turns both outcomes into one string, so a refused template is compared the same way as a
 * rendered one. The tables pin message wording and line numbers, so rewording an error in the
 * engine means changing rows here. Two tests call `Template::parse` themselves, because they need
 * the parsed object: one renders it repeatedly, the other asks which names it reads. The rest vary
 * the options: whitespace, work budgets and caller filters.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/expected_matchers.hpp"
#include "zelvo-common/template.hpp"

using zelvo_common::render_template;
using zelvo_common::Template;
using zelvo_common::TemplateError;
using zelvo_common::TemplateOptions;
using json = nlohmann::ordered_json;
using zelvo_testing::ErrorIs;
using zelvo_testing::HasValue;

namespace {

// The context is JSON text, parsed into `ordered_json`, which keeps keys in written order; the
// rows that loop over a mapping or print one depend on that. Malformed context text throws from
// `json::parse` and fails the test, so it can't pass for an "ERROR" result.
std::string render_or_error(std::string_view source, std::string_view context, TemplateOptions options = {}) {
  // `options` is this function's own copy, so moving it away leaves the caller's object intact for
  // the next call.
  auto r = render_template(source, json::parse(context), std::move(options));
  return r ? *r : "ERROR " + r.error().message();
}

// Builds the long inputs of the nesting and growth tests; a count of zero or less gives an empty
// string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Each row runs with default options. A missing name, or a path through one, prints as nothing,
// while an explicit null prints as `None`: the context {"n": null} makes `n.a` empty, yet
// `n|default('d')` stays `None` because `n` is defined.
TEST(Template, RendersCases) {
  struct Case {
    const char* source;
    const char* context;
    const char* expected;
  };
  // Strings count in code points, not bytes: 'héllo'[::-2] takes positions 4, 2 and 0 and gives
  // "olh". A repeated mapping key keeps its first place but takes the last value, so 'a': 1, 'b':
  // 2, 'a': 3 prints a as 3, ahead of b. Replacing an empty string inserts before every character
  // and at the end, giving ".a.b." for 'ab'. In the last row unary minus binds tighter than the
  // filter: `-x` is tried on the list and fails before `length` could yield 2.
  const Case cases[] = {
      {"plain text", "{}", "plain text"},
      {"Hi {{ name }}!", R"({"name": "Ann"})", "Hi Ann!"},
      {"[{{ missing }}][{{ missing.a['b'][0] }}][{{ n.a }}]", R"({"n": null})", "[][][]"},
      {"{{ none }} {{ True }} {{ false }} {{ [1, 'a', none, [2.5]] }}", "{}", "None True False [1, 'a', None, [2.5]]"},
      {R"({{ {'k': "it's", 'q': 'a"b\\'} }})", "{}", R"({'k': "it's", 'q': 'a"b\\'})"},
      {"{{ {'a': 1, 'b': 2, 'a': 3} }}", "{}", "{'a': 3, 'b': 2}"},
      // arithmetic follows Python: true division, floor division and modulo toward minus infinity
      {"{{ 1 + 2 * 3 }} {{ 7 / 2 }} {{ 4 / 2 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 2 * 3.5 }} {{ -(2) }}",
       "{}", "7 3.5 2.0 3 -4 2 7.0 -2"},
      {"{{ 0.1 + 0.2 }} {{ 1e3 }} {{ 9223372036854775807 + 1 }}", "{}", "0.30000000000000004 1000.0 9223372036854775808"},
      {"{{ a.b[0] }} {{ a['b'][-1] }} [{{ a.b[5] }}] {{ a.b[1:] }} {{ a.b[:-1] }} {{ a.b[::-1] }}",
       R"({"a": {"b": [10, 20, 30]}})", "10 30 [] [20, 30] [10, 20] [30, 20, 10]"},
      {"{{ 'héllo'[1] }} {{ 'héllo'[1:3] }} {{ 'héllo'[::-2] }}", "{}", "é él olh"},
      {"{% if x > 2 %}big{% elif x == 2 %}two{% else %}small{% endif %}", R"({"x": 2})", "two"},
      {"{% if x > 2 %}big{% elif x == 2 %}two{% else %}small{% endif %}", R"({"x": 1})", "small"},
      {"{% if missing %}yes{% else %}no{% endif %}{% if [] or {} or '' or 0 or 0.0 or none %}T{% endif %}", "{}", "no"},
      // and/or return an operand, as in Jinja
      {"{{ x or 'fallback' }} {{ 0 and 'no' }} {{ 'a' and 'b' }} {{ not x }} {{ not not x }}", R"({"x": ""})",
       "fallback 0 b True False"},
      {"{{ 'b' in ['a', 'b'] }} {{ 'ell' in 'hello' }} {{ 'k' in m }} {{ 3 not in [1, 2] }} {{ 1 in missing }}",
       R"({"m": {"k": 1}})", "True True True True False"},
      {"{{ x is defined }} {{ y is defined }} {{ y is not defined }} {{ n is none }} {{ y is none }} {{ n is defined }}",
       R"({"x": 1, "n": null})", "True False True True False True"},
      {"{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 'a' < 'b' }} {{ 1 == 1.0 }} {{ [1, {'a': 2}] == [1, {'a': 2}] }} {{ 1 != '1' }}",
       "{}", "True False True True True True"},
      {"{{ 'a' ~ 1 ~ none ~ missing ~ true }} {{ 'a' + 'b' }} {{ [1] + [2] }}", "{}", "a1NoneTrue ab [1, 2]"},
      {"{{ 'yes' if x else 'no' }} [{{ 'yes' if x }}]", R"({"x": 0})", "no []"},
      {"{% set greeting = 'Hi ' ~ name %}{{ greeting }}{% set greeting = greeting|upper %} {{ greeting }}",
       R"({"name": "Ann"})", "Hi Ann HI ANN"},
      {"{% for x in xs %}{{ loop.index }}{{ loop.index0 }}{{ x }}{% if loop.first %}F{% endif %}"
       "{% if loop.last %}L{% endif %}/{{ loop.length }} {% endfor %}",
       R"({"xs": ["a", "b"]})", "10aF/2 21bL/2 "},
      {"{% for x in [] %}x{% else %}empty{% endfor %}|{% for x in missing %}x{% else %}none{% endfor %}", "{}",
       "empty|none"},
      {"{% for k in m %}{{ k }}={{ m[k] }};{% endfor %}{% for c in 'hé' %}<{{ c }}>{% endfor %}",
       R"({"m": {"b": 1, "a": 2}})", "b=1;a=2;<h><é>"},
      {"{% for x in [1, 2, 3, 4] if x is even %}{{ x }}{{ ',' if not loop.last }}{% endfor %}", "{}", "2,4"},
      // a loop has its own scope: assignments inside stay inside, and inner loops shadow `loop`
      {"{% set v = 'out' %}{% for x in [1] %}{% set v = 'in' %}{{ v }}{% endfor %}{{ v }}", "{}", "inout"},
      {"{% for a in [1, 2] %}{% for b in 'xy' %}{{ loop.index }}{% endfor %}{{ loop.index }}{% endfor %}", "{}",
       "121122"},
      {"a{# hidden {{ x }} #}b", "{}", "ab"},
      {"{{ '}}' ~ \"%}\" ~ ['{%'][0] }}", "{}", "}}%}{%"},
      {"a  {%- if true -%}  b  {%- endif -%}  c|<  {{- 1 -}}  >|x \n {#- c -#} \n y", "{}", "abc|<1>|xy"},
      {"line\n", "{}", "line"},
      {"{{ '\u00a0 hi\n '|trim }}|{{ 'xxhixx'|trim('x') }}|{{ 'Éb'|upper }}{{ 'Éb'|lower }}|{{ xs|join(', ') }}"
       "|{{ xs|join }}|{{ xs|length }}|{{ 'héllo'|length }}|{{ m|length }}|{{ missing|length }}",
       R"({"xs": ["a", "b"], "m": {"k": 1}})", "hi|hi|ÉBéb|a, b|ab|2|5|1|0"},
      {"{{ missing|default('d') }}|{{ ''|default('d', true) }}|{{ ''|default('d') }}|{{ n|default('d') }}"
       "|{{ ''|default(boolean=true, default_value='k') }}|[{{ missing|default }}]",
       R"({"n": null})", "d|d||None|k|[]"},
      {"{{ 'aXbX'|replace('X', '-') }}|{{ 'aaa'|replace('a', 'b', 2) }}|{{ 'ab'|replace('', '.') }}", "{}",
       "a-b-|bba|.a.b."},
      {"{{ xs|first }}{{ xs|last }} {{ 'hé'|last }} {{ m|first }} [{{ []|first }}]",
       R"({"xs": ["a", "b"], "m": {"k": 1, "j": 2}})", "ab é k []"},
      {"{{ 42|string ~ '!' }} {{ [1, 'a']|string }} {{ users|join(', ', attribute='name') }}",
       R"({"users": [{"name": "a"}, {"name": "b"}, {}]})", "42! [1, 'a'] a, b, "},
      {"{{ m|tojson }} {{ 'é\"'|tojson }} {{ 2|tojson }}", R"({"m": {"b": [1, "x"], "a": null}})",
       R"({"b": [1, "x"], "a": null} "é\"" 2)"},
      {"{{ m|tojson(indent=2) }}", R"({"m": {"b": [1]}})", "{\n  \"b\": [\n    1\n  ]\n}"},
      {R"({{ 'a\nb\t' ~ "\u00e9\'" ~ '\q' }})", "{}", "a\nb\té'\\q"},
      {"{% if x %}\n{{ x }}\n{% endif %}\n", R"({"x": 1})", "\n1\n"},
      {"{{ -x|length }}", R"({"x": [1, 2]})", "ERROR render error on line 1: bad operand type for unary -: list"},
  };
  // Rows are independent, since each call parses its template and context afresh; a `set` in one
  // row can't reach the next.
  for (const auto& c : cases) {
    // The template source is the failure message, because the rows have no names to find them by.
    EXPECT_EQ(render_or_error(c.source, c.context), c.expected) << c.source;
  }
}

// Renders one list template with the whitespace options off and then on, so the two results show
// exactly which characters the options remove.
TEST(Template, BlockWhitespaceOptions) {
  // Both loop tags sit alone on an indented line, the layout in which `trim_blocks` and
  // `lstrip_blocks` each have something to remove.
  const char* source = "<ul>\n  {% for x in xs %}\n  <li>{{ x }}</li>\n  {% endfor %}\n</ul>\n";
  const char* context = R"({"xs": ["a", "b"]})";
  // With the options off, the two spaces before each tag and the newline after it are output. Each
  // pass therefore emits "\n  <li>…</li>\n  ", which leaves lines holding only spaces. The one
  // newline at the very end of the template is dropped by default.
  EXPECT_EQ(render_or_error(source, context), "<ul>\n  \n  <li>a</li>\n  \n  <li>b</li>\n  \n</ul>");

  // The two options work on opposite sides of a block tag: `lstrip_blocks` takes the indentation
  // before it and `trim_blocks` the newline after it. Both are needed for a tag's line to vanish
  // completely.
  TemplateOptions blocks;
  blocks.trim_blocks = true;
  blocks.lstrip_blocks = true;
  // Now a pass emits just "  <li>a</li>\n". The indentation of the `<li>` line survives because no
  // block tag follows it on that line.
  EXPECT_EQ(render_or_error(source, context, blocks), "<ul>\n  <li>a</li>\n  <li>b</li>\n</ul>");
  // "+" keeps the indentation before a tag; trim_blocks does not touch variable tags
  EXPECT_EQ(render_or_error("  {%+ if true %}x{% endif %}\n  {{ 1 }}\ny", "{}", blocks), "  x  1\ny");
  // lstrip only removes indentation that starts a line
  EXPECT_EQ(render_or_error("a  {% if true %}b{% endif %}", "{}", blocks), "a  b");

  // A fresh options object, so the result shows `keep_trailing_newline` alone, without the block
  // options set above.
  TemplateOptions keep;
  keep.keep_trailing_newline = true;
  EXPECT_EQ(render_or_error("line\n", "{}", keep), "line\n");
}

// One parsed template must give independent results for different contexts: the second render
// shows two messages and no trace of the first.
TEST(Template, ParsesOnceRendersMany) {
  auto t = Template::parse("{% for m in messages %}{{ m.role }}: {{ m.content|trim }}\n{% endfor %}");
  // Fatal on purpose: the lines below dereference `t`, which is only allowed when the parse
  // succeeded.
  ASSERT_THAT(t, HasValue());
  auto a = t->render(json::parse(R"({"messages": [{"role": "user", "content": " hi "}]})"));
  auto b = t->render(json::parse(R"({"messages": [{"role": "a", "content": "x"}, {"role": "b", "content": "y"}]})"));
  // Both results must hold a value before `*a` and `*b` are read.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "user: hi\n");
  EXPECT_EQ(*b, "a: x\nb: y\n");
  // A default-constructed `json` is null and counts as an empty context: `messages` is then
  // undefined, and looping over it runs zero passes.
  EXPECT_EQ(*t->render(json()), "");
  // An array has no names to look up, so it is refused as a whole. The message carries no line
  // number, as no place in the template is at fault.
  auto bad = t->render(json::array());
  ASSERT_THAT(bad, ErrorIs("render error: the context must be an object"));
}

// Covers both phases: "syntax error" rows fail while parsing, "render error" rows parse and then
// fail on a value. An unknown filter, unknown tag or wrong argument count belongs to the first
// group, so it is reported whatever the context holds.
TEST(Template, ReportsErrorsWithLines) {
  struct Case {
    const char* source;
    const char* error;
  };
  const Case cases[] = {
      {"{% if x %}a", "syntax error on line 1: unexpected end of template, expected 'endif' to close the 'if' from line 1"},
      {"x\n{% for x in xs %}\n{% endif %}",
       "syntax error on line 3: unexpected 'endif', expected 'endfor' to close the 'for' from line 2"},
      {"{% if a %}{% else %}{% elif b %}{% endif %}",
       "syntax error on line 1: unexpected 'elif', expected 'endif' to close the 'if' from line 1"},
      {"{% endif %}", "syntax error on line 1: unexpected 'endif'"},
      {"a\n\n{{ x ", "syntax error on line 3: unexpected end of template, expected '}}'"},
      {"{{ }}", "syntax error on line 1: expected an expression, found '}}'"},
      {"{% if %}{% endif %}", "syntax error on line 1: expected an expression, found '%}'"},
      {"{% if x y %}{% endif %}", "syntax error on line 1: expected '%}', found 'y'"},
      {"{% for in xs %}{% endfor %}", "syntax error on line 1: expected a loop variable name, found 'in'"},
      {"{% for x xs %}{% endfor %}", "syntax error on line 1: expected 'in', found 'xs'"},
      {"{% set 1 = 2 %}", "syntax error on line 1: expected a variable name, found '1'"},
      {"{% macro m() %}", "syntax error on line 1: unknown tag 'macro'"},
      {"{{ x|nope }}", "syntax error on line 1: unknown filter 'nope'"},
      {"{{ x is nope }}", "syntax error on line 1: unknown test 'nope'"},
      {"\n{# open", "syntax error on line 2: unclosed comment, expected '#}'"},
      {"{{ 'abc }}", "syntax error on line 1: unterminated string"},
      {"{{ f(1) }}", "syntax error on line 1: function and method calls are not supported"},
      {"{{ x $ y }}", "syntax error on line 1: unexpected character '$'"},
      {"{{ a ] }}", "syntax error on line 1: unexpected ']'"},
      {"{{ x|replace('a') }}", "syntax error on line 1: filter 'replace' needs 2 arguments"},
      {"{{ x|trim(1, 2) }}", "syntax error on line 1: filter 'trim' takes at most 1 argument"},
      {"{{ x|join(sep=',') }}", "syntax error on line 1: filter 'join' has no argument 'sep'"},
      {"{{ x|join(d=',', d=';') }}", "syntax error on line 1: filter 'join' got argument 'd' twice"},
      {"{{ x|default(boolean=true, 'a') }}", "syntax error on line 1: positional argument after keyword argument"},
      {"{{ 99999999999999999999 }}", "syntax error on line 1: integer literal too large: 99999999999999999999"},
      {"{{ 1 + 'a' }}", "render error on line 1: unsupported operand types for +: int and string"},
      {"{{ missing + 1 }}", "render error on line 1: unsupported operand types for +: undefined and int"},
      {"{{ 1 // 0 }}", "render error on line 1: division by zero"},
      {"{{ 'a' < 1 }}", "render error on line 1: cannot compare string and int with '<'"},
      {"{{ 1 in 2 }}", "render error on line 1: cannot test membership in a value of type int"},
      {"\n{% for x in 5 %}{% endfor %}", "render error on line 2: cannot iterate over a value of type int"},
      {"{{ 5|length }}", "render error on line 1: a value of type int has no length"},
      {"{{ missing|tojson }}", "render error on line 1: tojson: cannot convert an undefined value"},
      {"{{ -9223372036854775807 - 2 }}", "render error on line 1: integer overflow"},
      {"{{ {1: 2} }}", "render error on line 1: mapping keys must be strings, not int"},
      {"{{ [1, 2][::0] }}", "render error on line 1: slice step cannot be zero"},
      {"{{ [1, 2]['a':] }}", "render error on line 1: slice indices must be integers or none"},
  };
  // The context is empty throughout, so names such as `x` and `missing` are undefined; the syntax
  // rows never get as far as looking them up.
  for (const auto& c : cases) {
    // The rows omit the "ERROR " marker that `render_or_error` puts before a message, so it is
    // added here.
    EXPECT_EQ(render_or_error(c.source, "{}"), std::string("ERROR ") + c.error) << c.source;
  }
}

// Integers at the ends of the 64-bit range in slices and arithmetic: a result that fits is
// given, a step past the end stops the slice, anything else is a template error.
TEST(Template, IntegerEdgesSaturateOrFail) {
  // The rows together put the accepted integers between -9223372036854775808 and
  // 18446744073709551615, the smallest signed and largest unsigned 64-bit values. `u` is that
  // upper end. Modulo takes the sign of the divisor: -7 % u is u - 7 = 18446744073709551608, and u
  // % -2 is -1. A slice index must fit the signed range, so 9223372036854775808 is refused there
  // though arithmetic can produce it. The slice [1::9223372036854775807] yields "b" and ends,
  // because the next position lies past the string.
  const std::pair<const char*, const char*> cases[] = {
      {"{{ 'abcdef'[1::9223372036854775807] }}", "b"},
      {"{{ 'abcdef'[::9223372036854775807] }}|{{ [1, 2, 3][2::9223372036854775807] }}", "a|[3]"},
      {"{{ 'abcdef'[4:0:-9223372036854775807] }}|{{ 'abcdef'[::-9223372036854775808] }}", "e|f"},
      {"{{ 'abcdef'[9223372036854775807::-9223372036854775808] }}", "f"},
      {"{{ 'abcdef'[-9223372036854775808:] }}|{{ 'abcdef'[:9223372036854775807] }}", "abcdef|abcdef"},
      {"[{{ 'abcdef'[9223372036854775807:] }}][{{ 'abcdef'[:-9223372036854775808] }}]", "[][]"},
      {"[{{ 'abcdef'[-9223372036854775808::-1] }}][{{ 'abc'[-9223372036854775808] }}]", "[][]"},
      {"{{ [1, 2][::0] }}", "ERROR render error on line 1: slice step cannot be zero"},
      {"{{ 'ab'[9223372036854775808:] }}", "ERROR render error on line 1: slice indices must be integers or none"},
      {"{{ 9223372036854775807 + 1 }} {{ -9223372036854775807 - 1 }}", "9223372036854775808 -9223372036854775808"},
      {"{{ -(-9223372036854775808) }} {{ -9223372036854775808 * -1 }}", "9223372036854775808 9223372036854775808"},
      {"{{ -9223372036854775808 // -1 }} {{ -9223372036854775808 % -1 }}", "9223372036854775808 0"},
      {"{{ u // u }} {{ -7 % u }} {{ u % -2 }}", "1 18446744073709551608 -1"},
      {"{{ u + 1 }}", "ERROR render error on line 1: integer overflow"},
      {"{{ -9223372036854775808 - 1 }}", "ERROR render error on line 1: integer overflow"},
      {"{{ -u }}", "ERROR render error on line 1: integer overflow"},
      {"{{ u // -1 }}", "ERROR render error on line 1: integer overflow"},
      {"{{ 4294967296 * 4294967296 }}", "ERROR render error on line 1: integer overflow"},
      {"{{ u * 9223372036854775807 }}", "ERROR render error on line 1: integer overflow"},
      {"{{ u * u }}", "ERROR render error on line 1: integer overflow"},
      {"{{ u * -u }}", "ERROR render error on line 1: integer overflow"},
      // Neither a power operator nor range() exists: each is refused before anything runs.
      {"{{ 2 ** 64 }}", "ERROR syntax error on line 1: expected an expression, found '*'"},
      {"{% for i in range(9223372036854775807) %}{% endfor %}",
       "ERROR syntax error on line 1: function and method calls are not supported"},
      {"{{ range(-9223372036854775808, 9223372036854775807, 1)|length }}",
       "ERROR syntax error on line 1: function and method calls are not supported"},
  };
  // Unlike the table of the previous test, this one mixes text and errors, so its error rows spell
  // out the "ERROR " marker.
  for (const auto& [source, expected] : cases) {
    // `u` is given to every row through the context, and the JSON parser stores it as an unsigned
    // integer.
    EXPECT_EQ(render_or_error(source, R"({"u": 18446744073709551615})"), expected) << source;
  }
}

// Short templates can ask for enormous work or depth. Each must end in an ordinary error instead
// of exhausting the stack, memory or time.
TEST(Template, BoundsHostileTemplates) {
  // Work budgets well below the defaults keep the test quick; the defaults bound the same way.
  auto tight = [] {
    TemplateOptions o;
    // The expected messages below quote these limits: 10000 steps, and 1u << 20 = 1048576 bytes.
    // Change a limit and its messages together.
    o.max_steps = 10'000;
    o.max_output_bytes = 1u << 20;
    return o;
  };
  struct Case {
    // Owns its text, unlike the `const char*` of the other tables, because these sources are put
    // together at run time.
    std::string source;
    const char* error;
  };
  // A ten-item list: seven nested loops over it would make 10^7 passes, a thousand times the step
  // budget.
  const std::string ten = "{% set l = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0] %}";
  // Depth comes first: brackets, `not` and open blocks nest the parser itself, while filter and
  // `~` chains look flat but build a deep expression, hence the other message. Unclosed `if` tags
  // hit the depth limit before the missing `endif` matters. The growth rows print nothing, so text
  // held in variables counts too. Doubling 8 bytes reaches 1048576 after 17 rounds; `replace`
  // squares the length, 8, 64, 4096, and passes the limit in its third round.
  const Case cases[] = {
      {"{{ " + repeat("(", 5000) + "1" + repeat(")", 5000) + " }}", "syntax error on line 1: template nested too deeply"},
      {"{{ " + repeat("not ", 5000) + "x }}", "syntax error on line 1: template nested too deeply"},
      {"{{ x" + repeat("|lower", 5000) + " }}", "syntax error on line 1: expression nested too deeply"},
      {"{{ x" + repeat(" ~ x", 5000) + " }}", "syntax error on line 1: expression nested too deeply"},
      {repeat("{% if true %}", 5000), "syntax error on line 1: template nested too deeply"},
      {ten + repeat("{% for a in l %}", 7) + "x" + repeat("{% endfor %}", 7),
       "render error on line 1: the template ran more than 10000 steps (loop iterations and copied values)"},
      {"{% set l = [1] %}" + repeat("{% set l = l + l %}", 40),
       "render error on line 1: the template ran more than 10000 steps (loop iterations and copied values)"},
      {"{% set s = 'xxxxxxxx' %}" + repeat("{% set s = s ~ s %}", 40),
       "render error on line 1: the template produced more than 1048576 bytes of text"},
      {"{% set s = 'xxxxxxxx' %}" + repeat("{% set s = s|replace('x', s) %}", 40),
       "render error on line 1: the template produced more than 1048576 bytes of text"},
      {"{% set s = 'xxxxxxxx' %}" + repeat("{% set s = [s, s]|join %}", 40),
       "render error on line 1: the template produced more than 1048576 bytes of text"},
  };
  // `tight()` makes new options for each row, and every budget starts from zero with each render.
  for (const auto& c : cases) {
    // Some sources run to tens of thousands of characters, so a failure shows only the first 80.
    EXPECT_EQ(render_or_error(c.source, "{}", tight()), std::string("ERROR ") + c.error) << c.source.substr(0, 80);
  }

  // values built by the template stay shallow enough to print and compare without deep recursion
  json many = {{"xs", json::array()}};
  // 150 items give 150 passes of the loop below, each wrapping `l` in one more list.
  for (int i = 0; i < 150; ++i) many["xs"].push_back(i);
  // The depth builds up because an assignment made in one pass is still seen by the next; the
  // loop's scope ends with the loop, not with the pass. `dump()` turns the context back into text,
  // as the helper expects.
  EXPECT_EQ(render_or_error("{% set l = [] %}{% for x in xs %}{% set l = [l] %}{% endfor %}", many.dump()),
            "ERROR render error on line 1: value nested too deeply");

  // Limits small enough to count by hand, to show where each budget runs out.
  TemplateOptions small;
  small.max_steps = 10;
  small.max_output_bytes = 16;
  // The loop body is empty, so the passes alone use up the budget: eleven items against ten steps.
  EXPECT_EQ(render_or_error("{% for x in xs %}{% endfor %}", R"({"xs": [1,2,3,4,5,6,7,8,9,10,11]})", small),
            "ERROR render error on line 1: the template ran more than 10 steps (loop iterations and copied values)");
  // Literal text and printed values share one budget: 10 bytes of plain text plus 10 from the
  // expression make 20, over the limit of 16.
  EXPECT_EQ(render_or_error("0123456789{{ '0123456789' }}", "{}", small),
            "ERROR render error on line 1: the template produced more than 16 bytes of text");
}

// A filter gets the value and its positional arguments, and answers with a new value or an error
// text. Both ways of failing, a returned error and a thrown exception, must come out as a render
// error naming the filter.
TEST(Template, CallerFilters) {
  TemplateOptions options;
  options.filters["wrap"] = [](const json& value, std::span<const json> args) -> std::expected<json, std::string> {
    // Only the reason is given here; the engine adds the line number and the "filter 'wrap': "
    // prefix.
    if (!value.is_string()) return std::unexpected("expects a string");
    // `args` is empty when the template writes the filter without brackets, so the default mark
    // has to be chosen here.
    std::string mark = args.empty() ? "*" : args[0].get<std::string>();
    return mark + value.get<std::string>() + mark;
  };
  // a caller filter replaces the built-in of the same name
  options.filters["upper"] = [](const json&, std::span<const json>) -> std::expected<json, std::string> {
    // The exception must not escape from `render_template`; its text becomes the reason in the
    // message.
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(render_or_error("{{ 'a'|wrap }} {{ 'b'|wrap('_') }}", "{}", options), "*a* _b_");
  EXPECT_EQ(render_or_error("{{ 1|wrap }}", "{}", options), "ERROR render error on line 1: filter 'wrap': expects a string");
  EXPECT_EQ(render_or_error("{{ 'a'|upper }}", "{}", options), "ERROR render error on line 1: filter 'upper': boom");
  // The arguments arrive as a plain span with no names, so a keyword can't be passed on and is
  // refused as a syntax error, before the filter runs.
  EXPECT_EQ(render_or_error("{{ 'a'|wrap(mark='-') }}", "{}", options),
            "ERROR syntax error on line 1: filter 'wrap' takes no keyword arguments");
}

// The names are found from the parsed template without a context or a render, so each branch of an
// `if` contributes, taken or not.
TEST(Template, UndeclaredVariablesAreTheNamesReadButNotSetByTheTemplate) {
  struct Case {
    const char* source;
    // A set, so neither repeated reads nor the order of reading matters.
    std::set<std::string> expected;
  };
  // Order and scope decide: `x` read before its `set` is reported, read only afterwards it isn't.
  // The loop variable covers the loop's filter and body but not its `else`, so `i` is reported
  // from there, while `loop` isn't reported. Only the root of a path counts: `user.name` gives
  // "user". Filter names don't count.
  const Case cases[] = {
      {"plain text", {}},
      {"{{ city }} and {{ days | upper }} for {{ user.name }}", {"city", "days", "user"}},
      {"{% set x = base %}{{ x }}{{ y }}", {"base", "y"}},
      {"{{ x }}{% set x = 2 %}{{ x }}", {"x"}},
      {"{% for i in items if i != skip %}{{ i }}{{ loop.index }}{{ z }}{% else %}{{ i }}{% endfor %}",
       {"i", "items", "skip", "z"}},
      {"{% if flag %}{{ a }}{% elif other %}{{ b }}{% else %}{{ c['k'] }}{% endif %}", {"a", "b", "c", "flag", "other"}},
      {"{{ true }} {{ 'text' }} {{ [1, n] }}", {"n"}},
  };
  for (const auto& c : cases) {
    auto parsed = Template::parse(c.source);
    // Stops at a row that fails to parse, since the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.source;
    EXPECT_EQ(parsed->undeclared_variables(), c.expected) << c.source;
  }
}
