// Drives `zelvo acp` (or `zelvo serve` over its WebSocket) with the Agent Client Protocol client
// from npm:
//   node acp_client.mjs <install dir> <zelvo program> <steps JSON file> [serve]
// With "serve", the agent is `zelvo serve` on a free loopback port (its secret taken from
// ZELVO_SERVER__SECRET_KEY) and the client speaks to ws://127.0.0.1:<port>/acp.
//
// The steps file is a JSON array of {"method", "params", "notify"?, "pages"?, ...}; each step's
// outcome is printed as one JSON line, {"method", "result"} or {"method", "error": {code,
// message, data}}, in order. A notification prints {"method", "notified": true}. A step with
// "pages" repeats its request with each answer's "nextCursor" until there is none and prints
// {"method", "pages": [the sessions of each page]}. Then the agent's standard input is closed (or
// the server stopped) and its exit status is printed as {"exit": N}.
//
// Turns and their questions:
// - "save": NAME keeps the answer's sessionId; any string "$NAME" in later params is replaced by
//   it ("$cwd" is the agent's working directory).
// - "collect": true adds "notifications": every notification the agent sent while the step ran,
//   as {"method", "params"}, in arrival order.
// - "permission": the answer to every session/request_permission of the step: an option id, or
//   "cancelled". Without it a question is answered cancelled. The questions asked are printed in
//   the step's line as "permissions" (their params).
// - "cancelAfter": an update kind (such as "agent_message_chunk"): once the first update of that
//   kind arrived, the step sends session/cancel for its session, "cancelDelay" milliseconds later
//   when given. The step's line then holds "answeredAfterCancelMs", the time from sending the
//   cancel to the request's answer.
// - "hangUpAfter": an update kind: once the first update of that kind arrived, the client goes away
//   mid-turn (the agent's standard input is closed, or the socket dropped) and no later step runs.
// - "settle": milliseconds to wait after the answer before the step ends, for the notifications
//   an agent sends after answering (the setup of a new session).
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import { createRequire } from "node:module";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const [installDir, program, stepsFile, mode] = process.argv.slice(2);
const require = createRequire(pathToFileURL(`${installDir}/node_modules/`).href);
const load = async (name) => import(pathToFileURL(require.resolve(name)).href);
const acp = await load("@agentclientprotocol/sdk");

const steps = JSON.parse(readFileSync(stepsFile, "utf8"));
const print = (line) => process.stdout.write(JSON.stringify(line) + "\n");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const freePort = () =>
  new Promise((resolve) => {
    const probe = createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });

let agent;
let stream;
// However this script ends, the agent does not outlive it.
process.on("exit", () => agent && agent.exitCode === null && agent.signalCode === null && agent.kill("SIGKILL"));
if (mode === "serve") {
  const port = await freePort();
  agent = spawn(program, ["serve", "--port", String(port)], { stdio: ["ignore", "ignore", "inherit"] });
  for (let i = 0; ; ++i) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/health`)).ok) break;
    } catch {}
    if (i > 400) throw new Error("zelvo serve did not come up");
    await sleep(25);
  }
  const ws = await load("ws");
  const WebSocket = ws.WebSocket ?? ws.default;
  const { createWebSocketStream } = await load("@agentclientprotocol/sdk/experimental/ws-client");
  stream = createWebSocketStream(`ws://127.0.0.1:${port}/acp`, {
    WebSocket,
    headers: { "X-Secret-Key": process.env.ZELVO_SERVER__SECRET_KEY ?? "" },
  });
} else {
  agent = spawn(program, ["acp"], { stdio: ["pipe", "pipe", "inherit"] });
  stream = acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout));
}
const exited = new Promise((resolve) => agent.on("exit", (code, signal) => resolve(code ?? `signal ${signal}`)));

const saved = { cwd: process.cwd() };
const substitute = (value) => {
  if (typeof value === "string" && value.startsWith("$") && value.slice(1) in saved) return saved[value.slice(1)];
  if (Array.isArray(value)) return value.map(substitute);
  if (value && typeof value === "object") return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, substitute(v)]));
  return value;
};

// What the step in progress collects and how it answers.
let current = null;
const record = (method, params) => {
  if (!current) return;
  current.notifications.push({ method, params });
  const kind = params?.update?.sessionUpdate;
  if (current.cancelAfter && kind === current.cancelAfter && !current.cancelSent) {
    current.cancelSent = true;
    const step = current;
    const cancel = () => {
      step.cancelledAt = performance.now();
      step.ctx.notify("session/cancel", { sessionId: params.sessionId });
    };
    if (step.cancelDelay) setTimeout(cancel, step.cancelDelay);
    else cancel();
  }
  if (current.hangUpAfter && kind === current.hangUpAfter && !hungUp) {
    hungUp = true;
    if (mode === "serve") current.ctx.close?.();
    else agent.stdin.end();
  }
};
let hungUp = false;
// Once the client went away, the requests still open fail with the closed connection.
process.on("unhandledRejection", (error) => {
  if (!hungUp) throw error;
});
process.on("uncaughtException", (error) => {
  if (!hungUp) {
    console.error(error);
    process.exit(1);
  }
});

const app = acp
  .client({ name: "zelvo-acp-check" })
  .onNotification("session/update", ({ method, params }) => record(method, params))
  .onNotification("*", ({ method, params }) => record(method, params))
  .onRequest("session/request_permission", ({ params }) => {
    current?.permissions.push(params);
    const choice = current?.permission;
    if (!choice || choice === "cancelled") return { outcome: { outcome: "cancelled" } };
    return { outcome: { outcome: "selected", optionId: choice } };
  });

const served = app.connectWith(stream, async (ctx) => {
  for (const raw of steps) {
    const step = substitute(raw);
    if (step.notify) {
      await ctx.notify(step.method, step.params);
      print({ method: step.method, notified: true });
      continue;
    }
    current = {
      ctx,
      notifications: [],
      permissions: [],
      permission: step.permission,
      cancelAfter: step.cancelAfter,
      cancelDelay: step.cancelDelay,
      hangUpAfter: step.hangUpAfter,
      cancelSent: false,
    };
    const line = { method: step.method };
    try {
      if (step.pages) {
        const pages = [];
        let params = step.params;
        for (;;) {
          const page = await ctx.request(step.method, params);
          pages.push(page.sessions);
          if (!page.nextCursor) break;
          params = { ...step.params, cursor: page.nextCursor };
        }
        line.pages = pages;
      } else {
        line.result = await ctx.request(step.method, step.params);
        if (step.save && line.result?.sessionId) saved[step.save] = line.result.sessionId;
      }
    } catch (e) {
      line.error = { code: e.code, message: e.message, data: e.data };
    }
    if (current.cancelledAt !== undefined) line.answeredAfterCancelMs = performance.now() - current.cancelledAt;
    if (step.settle) await sleep(step.settle);
    if (step.collect) line.notifications = current.notifications;
    if (current.permissions.length) line.permissions = current.permissions;
    current = null;
    if (hungUp) line.hungUp = true;
    print(line);
    if (hungUp) break;
  }
});
try {
  await served;
} catch (error) {
  // A client that went away sees its connection closed.
  if (!hungUp) throw error;
}
if (mode === "serve") {
  agent.kill("SIGTERM");
} else if (!hungUp) {
  agent.stdin.end();
}
print({ exit: await exited });
