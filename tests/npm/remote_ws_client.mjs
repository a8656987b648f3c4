// A client of the lumect agent server on the npm `ws` package: greets the server, sends one
// prompt once greeted, prints every message it receives as one JSON line and exits after the
// turn-done event (or fails after 20 s).
import WebSocket from "ws";

const url = process.argv[2];
const ws = new WebSocket(url, { origin: "http://localhost" });
const timer = setTimeout(() => {
  console.error("remote_ws_client: timed out");
  process.exit(2);
}, 20000);

ws.on("open", () => {
  ws.send(JSON.stringify({ type: "hello", data: { protocol_version: 1, client_name: "lumect" } }));
});
ws.on("message", (data) => {
  const text = data.toString();
  const msg = JSON.parse(text);
  process.stdout.write(text + "\n");
  if (msg.type === "hello") {
    ws.send(JSON.stringify({ request_id: "req-1", type: "prompt", data: { text: "hello from node" } }));
  }
  if (msg.type === "event" && msg.data.event_type === 12) {
    clearTimeout(timer);
    ws.close();
  }
});
ws.on("close", () => process.exit(0));
ws.on("error", (err) => {
  console.error("remote_ws_client:", err.message);
  process.exit(1);
});
