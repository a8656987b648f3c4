// Preloaded into test servers that listen on every interface: binds them to 127.0.0.1 only.
// With LUMECT_PORT_FILE set, the port of the first server that listens is written to that file
// (whole, by a rename), so a test can let the server pick a free port with port 0.
const fs = require("fs");
const net = require("net");
const listen = net.Server.prototype.listen;
let reported = false;
net.Server.prototype.listen = function (...args) {
  const port = args[0];
  if ((typeof port === "number" || /^\d+$/.test(String(port))) && typeof args[1] !== "string") {
    args.splice(1, 0, "127.0.0.1");
  }
  const file = process.env.LUMECT_PORT_FILE;
  if (file && !reported) {
    reported = true;
    this.once("listening", () => {
      fs.writeFileSync(file + ".tmp", String(this.address().port));
      fs.renameSync(file + ".tmp", file);
    });
  }
  return listen.apply(this, args);
};
