// A small MCP server over standard input and output that misbehaves on request, for the tests
// of the stdio extension start.
//
//   node server.cjs <start mode> <record folder>
//
// At start it starts a background child in its own process group (which holds the error output
// open, as a forgotten helper process would) and writes "<own pid> <child pid> <process group>"
// to <record folder>/pids. Every message it receives is appended to <record folder>/received.jsonl.
//
// Start modes: serve (a working server), exit-at-start (one line on standard error, then exit 1),
// silent (never answers), non-json (answers initialize with a line that is not JSON),
// oversized (answers initialize with a line of 17 MiB), wrong-id (answers initialize under an id
// nobody asked with).
//
// Tools of a serving server: echo {text}, env (its working directory and environment), hang
// (never answers), garbage (a line that is not JSON, then the answer), oversized (a line of
// 17 MiB instead of the answer), wrong_id (the answer under an id nobody asked with), die (one
// line on standard error, then exit 3 without answering).
'use strict';

const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const mode = process.argv[2] || 'serve';
const record = process.argv[3] || '.';

const helper = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], {
  stdio: ['ignore', 'ignore', 'inherit'],
});
// The process group is the fifth field of /proc/self/stat, after the parenthesised name.
const stat = fs.readFileSync('/proc/self/stat', 'utf8');
const group = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2];
fs.writeFileSync(path.join(record, 'pids'), `${process.pid} ${helper.pid} ${group}\n`);

if (mode === 'exit-at-start') {
  process.stderr.write('server gave up at start\n');
  process.exit(1);
}
process.stderr.write(`misbehaving server up in mode ${mode}\n`);

const OVERSIZED = 17 * 1024 * 1024;

function write(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}
function answer(id, result) {
  write({ jsonrpc: '2.0', id, result });
}
function text(value) {
  return { content: [{ type: 'text', text: value }] };
}

const tools = ['echo', 'env', 'hang', 'garbage', 'oversized', 'wrong_id', 'die'].map((name) => ({
  name,
  description: `the ${name} tool`,
  inputSchema: { type: 'object' },
}));

function initialize(message) {
  const result = {
    protocolVersion: '2025-11-25',
    capabilities: { tools: {} },
    serverInfo: { name: 'misbehaving', version: '1.0.0' },
  };
  switch (mode) {
    case 'silent':
      return;
    case 'non-json':
      process.stdout.write('this line is not JSON {\n');
      return;
    case 'oversized':
      process.stdout.write('x'.repeat(OVERSIZED) + '\n');
      return;
    case 'wrong-id':
      answer(`${message.id}-not-asked`, result);
      return;
    default:
      answer(message.id, result);
  }
}

function callTool(message) {
  const params = message.params || {};
  const args = params.arguments || {};
  switch (params.name) {
    case 'echo':
      answer(message.id, text(String(args.text)));
      return;
    case 'env':
      answer(message.id, text(JSON.stringify({ cwd: process.cwd(), env: process.env })));
      return;
    case 'hang':
      return;
    case 'garbage':
      process.stdout.write('this line is not JSON {\n');
      answer(message.id, text('after garbage'));
      return;
    case 'oversized':
      process.stdout.write('x'.repeat(OVERSIZED) + '\n');
      return;
    case 'wrong_id':
      answer(`${message.id}-not-asked`, text('lost'));
      return;
    case 'die':
      process.stderr.write('dying in the middle of a call\n');
      process.exit(3);
      return;
    default:
      write({ jsonrpc: '2.0', id: message.id, error: { code: -32602, message: `no tool ${params.name}` } });
  }
}

function take(line) {
  if (!line.trim()) return;
  fs.appendFileSync(path.join(record, 'received.jsonl'), line + '\n');
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (message.method === undefined || message.id === undefined) return;  // answers, notifications
  switch (message.method) {
    case 'initialize':
      initialize(message);
      return;
    case 'ping':
      answer(message.id, {});
      return;
    case 'tools/list':
      answer(message.id, { tools });
      return;
    case 'tools/call':
      callTool(message);
      return;
    default:
      write({ jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'Method not found' } });
  }
}

let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  let lf;
  while ((lf = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, lf);
    pending = pending.slice(lf + 1);
    take(line);
  }
});
// A closed input ends the server, as a well-behaved one would; the helper stays, on purpose.
process.stdin.on('end', () => process.exit(0));
