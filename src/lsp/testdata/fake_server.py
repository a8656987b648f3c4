"""A scripted language server for tests: it speaks the framing on stdin/stdout and answers
test methods in ways a real server might misbehave. Canned answers for textDocument/* and
workspace/* methods come from the JSON file named by FAKE_LSP_ANSWERS (read at each request):
{"method": result} or {"method": {"__do__": "die" | "oversize"}}."""
import json
import os
import sys
import time

ignore_shutdown = "--ignore-shutdown" in sys.argv
inp = sys.stdin.buffer
out = sys.stdout.buffer
docs = []
methods = []
params = {}


def read_frame():
    length = None
    while True:
        line = inp.readline()
        if not line:
            while ignore_shutdown:  # a server that hangs on even after its input closes
                time.sleep(60)
            sys.exit(0)
        line = line.strip()
        if not line:
            break
        if line.startswith(b"Content-Length:"):
            length = int(line[len(b"Content-Length:"):].strip())
    return json.loads(inp.read(length))


def write_raw(data):
    out.write(data)
    out.flush()


def send(msg, header="Content-Length"):
    body = json.dumps(msg).encode()
    write_raw(b"%s: %d\r\n\r\n" % (header.encode(), len(body)) + body)


def reply(req, result):
    send({"jsonrpc": "2.0", "id": req["id"], "result": result})


def canned(method):
    path = os.environ.get("FAKE_LSP_ANSWERS")
    if not path:
        return None
    with open(path) as f:
        return json.load(f).get(method)


while True:
    msg = read_frame()
    method = msg.get("method", "")
    methods.append(method)
    if not method.startswith("test/"):
        params[method] = msg.get("params")
    if "id" not in msg:
        if method in ("textDocument/didOpen", "textDocument/didChange"):
            docs.append({"method": method, "params": msg["params"]})
        elif method == "exit" and not ignore_shutdown:
            sys.exit(0)
        continue
    if method == "initialize":
        reply(msg, {"capabilities": {}, "root": msg["params"]["rootUri"],
                    "pid": msg["params"]["processId"]})
    elif method == "shutdown":
        if not ignore_shutdown:
            reply(msg, None)
    elif method == "test/docs":
        reply(msg, docs)
    elif method == "test/methods":
        reply(msg, methods)
    elif method == "test/params":
        reply(msg, params)
    elif method == "test/null":
        reply(msg, None)
    elif method == "test/error":
        send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32000, "message": "boom"}})
    elif method == "test/serverRequests":
        send({"jsonrpc": "2.0", "id": 7, "method": "workspace/configuration", "params": {}})
        send({"jsonrpc": "2.0", "id": "abc", "method": "client/registerCapability"})
        answers = [read_frame(), read_frame()]
        reply(msg, answers)
    elif method == "test/floatId":
        send({"jsonrpc": "2.0", "id": 9999, "result": "stray"})
        send({"jsonrpc": "2.0", "method": "window/logMessage", "params": {"message": "hi"}})
        send({"jsonrpc": "2.0", "id": float(msg["id"]), "result": "matched"})
    elif method == "test/extraHeaders":
        body = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": "ok"}).encode()
        write_raw(b"Content-Type: application/vscode-jsonrpc; charset=utf-8\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
    elif method == "test/lowercase":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": "ok"}, header="content-length")
    elif method == "test/badJson":
        write_raw(b"Content-Length: 8\r\n\r\nnot json")
    elif method == "test/cutShort":
        write_raw(b"Content-Length: 100\r\n\r\n{\"id\"")
        sys.exit(0)
    elif method == "test/hang":
        pass
    else:
        answer = canned(method)
        action = answer.get("__do__") if isinstance(answer, dict) else None
        if action == "die":
            sys.exit(3)
        elif action == "oversize":
            # Announces far more than any client should hold, then never sends it.
            write_raw(b"Content-Length: 999999999999\r\n\r\n")
            while True:
                time.sleep(60)
        else:
            reply(msg, answer)
