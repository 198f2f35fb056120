// Developer tool, not part of the build: writes the reference token ids that the token counter's
// tests compare against, made by the tiktoken package (the reference o200k_base implementation
// compiled to WebAssembly). Regenerate after changing the texts below:
//   npm pack tiktoken@1.0.22 --ignore-scripts && tar xzf tiktoken-1.0.22.tgz
//   (check: sha256sum tiktoken-1.0.22.tgz =
//    55c339e756fdb17604f7c7e3eb35d2bcbffe4d960e8096e50285d1cefa51dd90)
//   node o200k_reference.mjs package \
//        ../../modules/zelvo-context-management/tests/data/o200k_reference.json
// Every text is encoded with all special tokens allowed, as the counter does.
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [packageDir, outFile] = process.argv.slice(2);
if (!packageDir || !outFile) {
  console.error('usage: o200k_reference.mjs <tiktoken package dir> <out.json>');
  process.exit(2);
}
const require = createRequire(import.meta.url);
const { get_encoding } = require(path.resolve(packageDir, 'tiktoken.cjs'));
const enc = get_encoding('o200k_base');

// A small deterministic generator, so that the long mixed texts are the same on every run.
function lcg(seed) {
  let s = seed >>> 0;
  return () => (s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32;
}
function mixed(seed, length) {
  const next = lcg(seed);
  const alphabet = [...'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789     \n\t.,;:!?\'"()[]{}<>/\\-_=+*&^%$#@~`|',
    'é', 'ß', 'ø', 'ж', 'λ', '中', '文', 'の', '한', '🙂', '👍🏽', '\u0301', '\u00a0', '\u3000', '٣', '½'];
  let out = '';
  while (out.length < length) out += alphabet[Math.floor(next() * alphabet.length)];
  return out;
}

const texts = [
  '',
  'a',
  'Hello, world!',
  'The quick brown fox jumps over the lazy dog.',
  "It's John's book, we'll see; they'd've been there. I'M SURE HE'LL COME, YOU'RE RIGHT.",
  "don't DON'T Don'T 're 'Ve 'lL 'd 'M 'S 'T",
  "it'ſ the Kelvin 'K test",
  'camelCaseIdentifier snake_case_identifier SCREAMING_CASE PascalCase HTTPServerError',
  'fn main() {\n    let x: Vec<u32> = (0..10).map(|i| i * 2).collect();\n    println!("{:?}", x);\n}\n',
  'def f(a, b=2, *args, **kw):\n\treturn {"a": a, "b": [b, *args]}\n\n\nclass X:\n    pass\n',
  '#include <iostream>\nint main() { std::cout << "hi" << std::endl; return 0; }\r\n',
  '<div class="x"><a href="https://example.com/path?q=1&r=2#frag">link</a></div>',
  '{"key": "value", "n": 12345, "f": -0.5e10, "arr": [true, false, null]}',
  '1 12 123 1234 12345 123456 1234567 3.14159 2024-01-31 10:45:00 +1-800-555-0199',
  '٣٤٥ ½ ² Ⅻ ①②③ 1️⃣',
  '中文文本，包括标点符号。这是一个测试。',
  '日本語のテキストです。ひらがなとカタカナと漢字。',
  '한국어 텍스트입니다. 안녕하세요!',
  'Русский текст: съешь же ещё этих мягких французских булок.',
  'Ελληνικά: Ξεσκεπάζω την ψυχοφθόρα βδελυγμία.',
  'العربية: نص عربي للاختبار.',
  'עברית: טקסט לבדיקה.',
  'हिन्दी पाठ परीक्षण के लिए।',
  'ไทย ภาษาไทยสำหรับการทดสอบ',
  'Ünïcödé àccents: café naïve résumé coöperate Øresund straße',
  'e\u0301 a\u0300 combining marks: n\u0303o\u0308',
  '🙂😀🎉 emoji 👍🏽 family 👨‍👩‍👧‍👦 flags 🇩🇪🇯🇵',
  '   leading spaces',
  'trailing spaces   ',
  'a    b\t\tc\n\n\nd \n \n e',
  '\r\n\r\n\r\nwindows\r\nlines\r\n',
  ' '.repeat(100),
  '\n'.repeat(50),
  ' \t \n'.repeat(40),
  'x'.repeat(1000),
  'a'.repeat(5000),
  'ab'.repeat(2000),
  '1'.repeat(100),
  '.'.repeat(300),
  '!@#$%^&*()_+-=[]{}|;\':",./<>?`~',
  '<|endoftext|>',
  '<|endofprompt|>',
  'before<|endoftext|>after <|endofprompt|> tail',
  '<|endoftext|><|endoftext|><|endofprompt|>',
  '<|endoftext|',
  '<|startoftext|> <|im_start|>user<|im_end|>',
  'Mixed: hello世界 foo123bar 3rd 1st 21st-century x86_64 C++23 über-cool',
  'URL: https://www.example.org/a/b/c.html?x=1&y=two; email: someone@example.com',
  'Line one\nLine two\n\tIndented line three\n    Four spaces\n',
  'A\u00a0non\u00a0breaking\u2003em\u2003space\u3000ideographic',
  mixed(1, 2000),
  mixed(2, 3000),
  mixed(3, 500),
];

const cases = texts.map((text) => {
  const tokens = Array.from(enc.encode(text, 'all'));
  return { text, count: tokens.length, tokens };
});
enc.free();
// One case a line, so that a change to one text shows as a change to one line.
writeFileSync(outFile, '{"encoding": "o200k_base", "reference": "tiktoken 1.0.22", "cases": [\n' +
  cases.map((c) => JSON.stringify(c)).join(',\n') + '\n]}\n');
console.log(`${cases.length} texts written to ${outFile}`);
