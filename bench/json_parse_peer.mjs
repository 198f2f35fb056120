// Node's JSON.parse on the stored conversation the JSON tree benchmarks read, for comparison.
//
//   ZELVO_BENCH_CONVERSATION=build/conversation.json \
//     build/release/bench/zelvo_bench --benchmark_filter='Session(Tree|Messages)' \
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   node bench/json_parse_peer.mjs build/conversation.json
//
// Prints the median of five repetitions in the benchmark's unit (M/s is 2^20 bytes a second).
import { readFileSync } from 'node:fs';

const path = process.argv[2];
if (!path) {
  console.error('usage: node json_parse_peer.mjs <conversation.json>');
  process.exit(2);
}
const text = readFileSync(path, 'utf8');
const bytes = Buffer.byteLength(text, 'utf8');

// One repetition: parse for about a second, as the C++ benchmark does.
function repetition() {
  let iterations = 0;
  let sink = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 1_000_000_000n) {
    sink += JSON.parse(text).length;
    ++iterations;
    elapsed = process.hrtime.bigint() - start;
  }
  if (sink === 0) throw new Error('empty conversation');
  const seconds = Number(elapsed) / 1e9;
  return { ms: (seconds * 1e3) / iterations, rate: (bytes * iterations) / seconds / (1 << 20) };
}

repetition();  // warm-up: lets the optimising compiler settle
const runs = Array.from({ length: 5 }, repetition).sort((a, b) => a.rate - b.rate);
const median = runs[2];
console.log(`node ${process.version} JSON.parse  bytes=${bytes}  median of 5: ` +
            `${median.ms.toFixed(2)} ms  ${median.rate.toFixed(1)}M/s`);
