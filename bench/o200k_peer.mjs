// The peer figure for token counting: gpt-tokenizer's o200k_base encoder on the same text as the
// C++ benchmarks BM_CountTokensEnglishAndCode / BM_EncodeEnglishAndCode.
//
// From the repository root, with the package installed under build/ (never committed):
//   npm install --prefix build/node gpt-tokenizer@4.1.2
//   node bench/o200k_peer.mjs write build/o200k_text.txt     # 1 MiB of English and code
//   node bench/o200k_peer.mjs ids build/o200k_text.txt build/o200k_text.ids
//   ZELVO_TOKEN_TEXT=build/o200k_text.txt ZELVO_TOKEN_IDS=build/o200k_text.ids \
//     build/release/bench/zelvo_bench --benchmark_filter=EnglishAndCode \
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   node bench/o200k_peer.mjs measure build/o200k_text.txt
// "write" joins the licence texts Debian ships (English) and this repository's C++ sources
// (code), file by file, and cuts the result to 1 MiB on a character boundary. "ids" writes the
// token ids as little-endian 32-bit integers; the C++ benchmark compares its own ids with them
// and fails when they differ. "measure" prints the median of 5 repetitions of encode and
// countTokens, each repetition running for at least a second, in tokens per second.
import { readFileSync, writeFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const [command, textFile, idsFile] = process.argv.slice(2);
const kSize = 1 << 20;

function tokenizer() {
  const require = createRequire(path.join(root, 'build', 'node', 'package.json'));
  return require('gpt-tokenizer/encoding/o200k_base');
}

function files(dir, accept) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) out.push(...files(full, accept));
    else if (accept(name)) out.push(full);
  }
  return out;
}

function writeText(out) {
  const licences = files('/usr/share/common-licenses', () => true);
  const sources = files(path.join(root, 'modules'), (n) => n.endsWith('.cpp') || n.endsWith('.hpp'));
  let english = 0, code = 0, text = '';
  for (let i = 0, j = 0; Buffer.byteLength(text) < kSize; ) {
    if (english <= code) {
      const t = readFileSync(licences[i++ % licences.length], 'utf8');
      english += t.length;
      text += t;
    } else {
      const t = readFileSync(sources[j++ % sources.length], 'utf8');
      code += t.length;
      text += t;
    }
  }
  const full = Buffer.from(text);
  // Cut before the character that the 1 MiB mark would split.
  let end = kSize;
  while (end > 0 && (full[end] & 0xc0) === 0x80) --end;
  const bytes = full.subarray(0, end);
  writeFileSync(out, bytes);
  console.log(`${out}: ${bytes.length} bytes`);
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[s.length >> 1];
}

function rate(fn, tokens) {
  const runs = [];
  for (let r = 0; r < 5; ++r) {
    let n = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    do {
      fn();
      ++n;
      elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    } while (elapsed < 1);
    runs.push((n * tokens) / elapsed);
  }
  return median(runs);
}

if (command === 'write' && textFile) {
  writeText(textFile);
} else if (command === 'ids' && textFile && idsFile) {
  const ids = tokenizer().encode(readFileSync(textFile, 'utf8'), { allowedSpecial: 'all' });
  writeFileSync(idsFile, Buffer.from(new Uint32Array(ids).buffer));
  console.log(`${idsFile}: ${ids.length} tokens`);
} else if (command === 'measure' && textFile) {
  const { encode, countTokens } = tokenizer();
  const text = readFileSync(textFile, 'utf8');
  const tokens = encode(text).length;
  const mega = (x) => (x / 1e6).toFixed(2);
  console.log(`gpt-tokenizer ${JSON.parse(readFileSync(path.join(root, 'build/node/node_modules/gpt-tokenizer/package.json'))).version}, ` +
              `${Buffer.byteLength(text)} bytes, ${tokens} tokens`);
  console.log(`encode:      ${mega(rate(() => encode(text), tokens))} M tokens/s (median of 5)`);
  console.log(`countTokens: ${mega(rate(() => countTokens(text), tokens))} M tokens/s (median of 5)`);
} else {
  console.error('usage: o200k_peer.mjs write <text> | ids <text> <ids> | measure <text>');
  process.exit(2);
}
