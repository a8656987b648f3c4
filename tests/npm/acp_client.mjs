// Drives `lumect --acp` with the editor protocol's own client library, the way an editor does,
// and prints one JSON line per step for the C++ end-to-end test to check.
// Usage: node acp_client.mjs <lumect> <work folder> <lumect arguments...>
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const [binary, work, ...args] = process.argv.slice(2);
const errors = [];
const origError = console.error;
console.error = (...a) => {
  errors.push(a.map((x) => (typeof x === "string" ? x : JSON.stringify(x))).join(" "));
  origError(...a);
};
const out = (step, value) => process.stdout.write(JSON.stringify({ step, value }) + "\n");

function start() {
  const child = spawn(binary, ["--acp", ...args], { cwd: work, stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  return { child, exited, stream };
}

let updates = [];
let permission = "allow";
let asked = [];
const app = acp
  .client({ name: "lumect-e2e" })
  .onNotification(acp.methods.client.session.update, (ctx) => {
    updates.push(ctx.params.update);
  })
  .onRequest(acp.methods.client.session.requestPermission, (ctx) => {
    asked.push(ctx.params);
    if (permission === "never") return new Promise(() => {});
    const optionId = permission === "allow" ? "allow_once" : "reject_once";
    return { outcome: { outcome: "selected", optionId } };
  });

const first = start();
const A = acp.methods.agent;
const prompt = (ctx, sessionId, text) =>
  ctx.request(A.session.prompt, { sessionId, prompt: [{ type: "text", text }] });
const take = () => {
  const u = updates;
  updates = [];
  return u;
};

await app.connectWith(first.stream, async (ctx) => {
  const init = await ctx.request(A.initialize, { protocolVersion: 1, clientCapabilities: {} });
  out("initialize", init);
  const created = await ctx.request(A.session.new, { cwd: work, mcpServers: [] });
  out("new", created);
  const sid = created.sessionId;
  out("hello", { result: await prompt(ctx, sid, "hello"), updates: take() });
  out("allowed", { result: await prompt(ctx, sid, "run it"), updates: take(), asked });
  asked = [];
  permission = "deny";
  out("refused", { result: await prompt(ctx, sid, "deny it"), updates: take(), asked });
  asked = [];
  {
    const p = prompt(ctx, sid, "slow");
    await new Promise((r) => setTimeout(r, 500));
    await ctx.notify(A.session.cancel, { sessionId: sid });
    out("cancelled", { result: await p, updates: take() });
  }
  permission = "never";
  {
    const p = prompt(ctx, sid, "run it");
    while (asked.length === 0) await new Promise((r) => setTimeout(r, 20));
    const t0 = Date.now();
    await ctx.notify(A.session.cancel, { sessionId: sid });
    const result = await p;
    out("unanswered", { result, ms: Date.now() - t0 });
    take();
  }
  // A second session starts a fresh record; loading the first replays it.
  const second = await ctx.request(A.session.new, { cwd: work, mcpServers: [] });
  out("second", second);
  take();
  const loaded = await ctx.request(A.session.load, { sessionId: sid, cwd: work, mcpServers: [] });
  out("load", { result: loaded, updates: take() });
  out("list", await ctx.request(A.session.list, {}));
  first.child.stdin.end();
});
out("eof", await first.exited);

const second = start();
await app.connectWith(second.stream, async (ctx) => {
  await ctx.request(A.initialize, { protocolVersion: 1, clientCapabilities: {} });
  second.child.kill("SIGTERM");
});
out("sigterm", await second.exited);
out("errors", errors);
process.exit(0);
