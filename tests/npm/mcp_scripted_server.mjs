// An MCP server over standard input and output for the client tests.
//   hang ENTERED      reads messages and never answers; creates ENTERED once the first arrives
//   tools TAG         tools in pages of two: whoami answers "TAG PID"; block creates its
//                     "entered" file, then waits for its "release" file (or writes its
//                     "cancelled" file when the client cancels); grow adds a tool and announces
//                     the changed list; exit answers, then ends the server; unlisted, flood
//                     announces a changed list "count" times and env answers the names of its
//                     environment variables
//   flood COUNT       as tools, and announces a changed list COUNT times once initialised
//   cursorloop        every tool-list page names the same next cursor
import fs from "node:fs";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [mode, arg = ""] = process.argv.slice(2);

if (mode === "hang") {
  const transport = new StdioServerTransport();
  transport.onmessage = () => {
    if (arg && !fs.existsSync(arg)) fs.writeFileSync(arg, "");
  };
  await transport.start();
} else {
  const object = (properties = {}, required = []) => ({ type: "object", properties, required });
  const tools = [
    { name: "whoami", description: "Names this server", inputSchema: object() },
    {
      name: "block",
      description: "Waits for a file",
      inputSchema: object(
        { entered: { type: "string" }, release: { type: "string" }, cancelled: { type: "string" } },
        ["entered", "release"],
      ),
    },
    { name: "grow", description: "Adds a tool", inputSchema: object() },
    { name: "exit", description: "Ends the server", inputSchema: object() },
  ];
  const server = new Server(
    { name: "scripted", version: "1.0.0" },
    { capabilities: { tools: { listChanged: true } } },
  );
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    if (mode === "cursorloop") return { tools: tools.slice(0, 1), nextCursor: "again" };
    const start = Number(req.params?.cursor ?? 0);
    const page = { tools: tools.slice(start, start + 2) };
    if (start + 2 < tools.length) page.nextCursor = String(start + 2);
    return page;
  });
  const text = (t) => ({ content: [{ type: "text", text: t }] });
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    const a = req.params.arguments ?? {};
    switch (req.params.name) {
      case "whoami":
        return text(`${arg} ${process.pid}`);
      case "block":
        fs.writeFileSync(a.entered, "");
        while (!fs.existsSync(a.release)) {
          if (extra.signal.aborted) {
            if (a.cancelled) fs.writeFileSync(a.cancelled, "");
            return text("cancelled");
          }
          await new Promise((r) => setTimeout(r, 10));
        }
        return text(`${arg} ${process.pid}`);
      case "grow":
        tools.push({ name: `extra${tools.length}`, description: "Added", inputSchema: object() });
        await server.sendToolListChanged();
        return text("grown");
      case "flood":
        for (let i = 0; i < (a.count ?? 1000); i++) await server.sendToolListChanged();
        return text("flooded");
      case "env":
        return text(Object.keys(process.env).sort().join("\n"));
      case "exit":
        setTimeout(() => process.exit(0), 20);
        return text("bye");
      default:
        return { content: [{ type: "text", text: `no tool ${req.params.name}` }], isError: true };
    }
  });
  if (mode === "flood") {
    server.oninitialized = async () => {
      for (let i = 0; i < Number(arg); i++) await server.sendToolListChanged();
    };
  }
  await server.connect(new StdioServerTransport());
}
