// Drives a lumect agent server through every command with the npm `ws` client and prints one
// JSON line per step: {"step": <name>, "reply": <the server's answer or null>}. The prompt step
// answers the approval it is asked for; the working folder is the second argument.
import WebSocket from "ws";

const [url, workDir] = process.argv.slice(2);
const ws = new WebSocket(url, { origin: "http://localhost" });
const timer = setTimeout(() => fail("timed out"), 60000);
let nextId = 0;
const waiters = [];

function fail(why) {
  console.error("remote_all_commands:", why);
  process.exit(1);
}
function print(step, reply) {
  process.stdout.write(JSON.stringify({ step, reply }) + "\n");
}
// The next message that satisfies pred.
function waitFor(pred) {
  return new Promise((resolve) => waiters.push({ pred, resolve }));
}
ws.on("message", (data) => {
  const msg = JSON.parse(data.toString());
  for (let i = 0; i < waiters.length; i++) {
    if (waiters[i].pred(msg)) {
      const [w] = waiters.splice(i, 1);
      w.resolve(msg);
      break;
    }
  }
});
function send(type, data) {
  const id = `req-${++nextId}`;
  const msg = { request_id: id, type };
  if (data !== undefined) msg.data = data;
  ws.send(JSON.stringify(msg));
  return id;
}
async function ask(type, data) {
  const id = send(type, data);
  return waitFor((m) => m.request_id === id);
}
// Commands without an answer: the status asked for after them shows they were handled in order.
async function tell(type, data) {
  send(type, data);
  return ask("get_server_status");
}

ws.on("open", async () => {
  try {
    const helloP = waitFor((m) => m.type === "hello");
    ws.send(JSON.stringify({ type: "hello", data: { protocol_version: 1, client_name: "lumect" } }));
    print("hello", await helloP);
    print("get_server_status", await ask("get_server_status"));
    const first = await ask("get_current_session");
    print("get_current_session", first);
    print("list_workspaces", await ask("list_workspaces"));
    const cfg = await ask("get_config");
    print("get_config", cfg);
    print("validate_config", await ask("validate_config", { yaml: "provider: [unclosed" }));
    print("save_config", await ask("save_config", { yaml: cfg.data.yaml }));
    print("set_plan_mode", await tell("set_plan_mode", { enabled: true }));
    print("set_plan_mode_off", await tell("set_plan_mode", { enabled: false }));
    print("set_explore_mode", await tell("set_explore_mode", { enabled: false }));
    print("inject_context", await tell("inject_context", { text: "context from node" }));
    print("load_messages", await tell("load_messages", { messages: [] }));
    print("clear_messages", await tell("clear_messages"));
    print("set_working_dir", await tell("set_working_dir", { dir: workDir }));
    print("question_response", await tell("question_response", { request_id: "question-99", answer: "x" }));

    // A turn whose tool call needs approval, answered here.
    const approvalP = waitFor((m) => m.type === "approval_request");
    const doneP = waitFor((m) => m.type === "event" && m.data.event_type === 12);
    send("prompt", { text: "run it" });
    const approval = await approvalP;
    print("approval_request", approval);
    send("approval_response", { request_id: approval.data.request_id, approved: true, always_allow: false });
    print("prompt", await doneP);

    const compactP = waitFor((m) => m.type === "compact_result");
    send("compact", { focus_text: "the tool" });
    print("compact", await compactP);

    print("list_sessions", await ask("list_sessions"));
    const created = await ask("create_session", { directory: workDir });
    print("create_session", created);
    const firstId = first.data.session.session_id;
    print("peek_session", await ask("peek_session", { session_id: firstId }));
    print("attach_session", await ask("attach_session", { session_id: firstId }));
    print("delete_session", await ask("delete_session", { session_id: created.data.session.session_id }));
    print("unknown", await ask("no_such_command"));
    clearTimeout(timer);
    ws.close();
  } catch (err) {
    fail(err.stack || String(err));
  }
});
ws.on("close", () => process.exit(0));
ws.on("error", (err) => fail(err.message));
