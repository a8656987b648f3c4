// Encodes each message read from standard input (a JSON array of {headers, payload}) with the
// reference event-stream codec and prints the frames as a JSON array of hex strings. Header
// values: {type, value} with the codec's type names; binary and uuid values are hex.
import { EventStreamCodec, Int64 } from "@smithy/eventstream-codec";
import { toUtf8, fromUtf8 } from "@smithy/util-utf8";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const codec = new EventStreamCodec(toUtf8, fromUtf8);
const hex = (b) => Buffer.from(b).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));
const out = [];
for (const m of JSON.parse(input)) {
  const headers = {};
  for (const [name, h] of Object.entries(m.headers)) {
    let value = h.value;
    if (h.type === "binary") value = unhex(h.value);
    if (h.type === "timestamp") value = new Date(h.value);
    if (h.type === "long") value = Int64.fromNumber(h.value);
    if (h.type === "uuid") {
      const s = h.value;
      value = `${s.slice(0, 8)}-${s.slice(8, 12)}-${s.slice(12, 16)}-${s.slice(16, 20)}-${s.slice(20)}`;
    }
    headers[name] = { type: h.type, value };
  }
  out.push(hex(codec.encode({ headers, body: fromUtf8(m.payload) })));
}
process.stdout.write(JSON.stringify(out));
