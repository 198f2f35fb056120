// Writes the o200k_base data of the js-tiktoken package as one JSON file:
// {"pat_str": ..., "special_tokens": {...}, "bpe_ranks": ...} exactly as the package ships them.
//   node export_o200k.mjs <package dir> <out.json>
// Run only on a package whose tarball checksum has been verified: this imports its module.
import { writeFile, rename } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [packageDir, outFile] = process.argv.slice(2);
if (!packageDir || !outFile) {
  console.error('usage: export_o200k.mjs <package dir> <out.json>');
  process.exit(2);
}

const mod = await import(pathToFileURL(path.join(packageDir, 'dist', 'ranks', 'o200k_base.js')).href);
const ranks = mod.default;
if (!ranks || typeof ranks.pat_str !== 'string' || typeof ranks.bpe_ranks !== 'string' ||
    typeof ranks.special_tokens !== 'object') {
  throw new Error('dist/ranks/o200k_base.js: not an encoding definition');
}

const tmp = `${outFile}.tmp`;
await writeFile(tmp, JSON.stringify({
  pat_str: ranks.pat_str,
  special_tokens: ranks.special_tokens,
  bpe_ranks: ranks.bpe_ranks,
}) + '\n');
await rename(tmp, outFile);
