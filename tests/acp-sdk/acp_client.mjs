// Drives `zelvo acp` with the Agent Client Protocol client from npm:
//   node acp_client.mjs <install dir> <zelvo program> <steps JSON file>
// The steps file is a JSON array of {"method", "params", "notify"?, "pages"?}; each step's
// outcome is printed as one JSON line, {"method", "result"} or {"method", "error": {code,
// message, data}}, in order. A notification prints {"method", "notified": true}. A step with
// "pages" repeats its request with each answer's "nextCursor" until there is none and prints
// {"method", "pages": [the sessions of each page]}. Then the agent's standard input is closed and
// its exit status is printed as {"exit": N}.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const [installDir, program, stepsFile] = process.argv.slice(2);
const require = createRequire(pathToFileURL(`${installDir}/node_modules/`).href);
const acp = await import(pathToFileURL(require.resolve("@agentclientprotocol/sdk")).href);

const steps = JSON.parse(readFileSync(stepsFile, "utf8"));
const agent = spawn(program, ["acp"], { stdio: ["pipe", "pipe", "inherit"] });
const exited = new Promise((resolve) => agent.on("exit", (code, signal) => resolve(code ?? `signal ${signal}`)));
const stream = acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout));

const print = (line) => process.stdout.write(JSON.stringify(line) + "\n");

await acp.client({ name: "zelvo-acp-check" }).connectWith(stream, async (ctx) => {
  for (const step of steps) {
    if (step.notify) {
      await ctx.notify(step.method, step.params);
      print({ method: step.method, notified: true });
      continue;
    }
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
        print({ method: step.method, pages });
        continue;
      }
      const result = await ctx.request(step.method, step.params);
      print({ method: step.method, result });
    } catch (e) {
      print({ method: step.method, error: { code: e.code, message: e.message, data: e.data } });
    }
  }
});
agent.stdin.end();
print({ exit: await exited });
