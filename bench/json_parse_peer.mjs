// Node's JSON.parse on the stored conversation the JSON tree benchmarks read, for comparison.
//
//   ZELVO_BENCH_CONVERSATION=build/conversation.json \
//     build/release/bench/zelvo_bench --benchmark_filter='Session(Tree|Messages)' \
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   node bench/json_parse_peer.mjs build/conversation.json
//
// Prints medians of five repetitions in the benchmark's unit (M/s is 2^20 bytes a second), by
// CPU time as the benchmark's bytes_per_second is (the process's, so Node's collector counts)
// and by wall time.
import { readFileSync } from 'node:fs';

const path = process.argv[2];
if (!path) {
  console.error('usage: node json_parse_peer.mjs <conversation.json>');
  process.exit(2);
}
const text = readFileSync(path, 'utf8');
const bytes = Buffer.byteLength(text, 'utf8');
const mib = 1 << 20;

// One repetition: parse for about a second, as the C++ benchmark does.
function repetition() {
  let iterations = 0;
  let sink = 0;
  const cpu = process.cpuUsage();
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 1_000_000_000n) {
    sink += JSON.parse(text).length;
    ++iterations;
    elapsed = process.hrtime.bigint() - start;
  }
  const used = process.cpuUsage(cpu);
  if (sink === 0) throw new Error('empty conversation');
  const wall = Number(elapsed) / 1e9;
  const cpuSeconds = (used.user + used.system) / 1e6;
  return {
    wallMs: (wall * 1e3) / iterations,
    cpuMs: (cpuSeconds * 1e3) / iterations,
    wallRate: (bytes * iterations) / wall / mib,
    cpuRate: (bytes * iterations) / cpuSeconds / mib,
  };
}

const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
repetition();  // warm-up: lets the optimising compiler settle
const runs = Array.from({ length: 5 }, repetition);
console.log(`node ${process.version} JSON.parse  bytes=${bytes}  median of 5:`);
console.log(`  cpu  ${median(runs.map((r) => r.cpuMs)).toFixed(2)} ms  ${median(runs.map((r) => r.cpuRate)).toFixed(1)}M/s`);
console.log(`  wall ${median(runs.map((r) => r.wallMs)).toFixed(2)} ms  ${median(runs.map((r) => r.wallRate)).toFixed(1)}M/s`);
