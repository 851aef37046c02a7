#!/usr/bin/env python3
"""A fake "vantoline" backend for the tests, on the loopback interface only.

It answers every well-formed POST to a path ending in "/vantoline" with a
reply that answers each question of the request, unless the next step of its
script says otherwise (a status, headers, a delay, a cut body, a closed
connection, a body of its own). It records every request it receives with its
headers and body, and counts the connections that reached it, so that a test
can see keep-alive reuse.

A second, plain-HTTP listener on 127.0.0.1 takes the control requests, so that
scripting and reading the log never open connections on the backend port:

  POST /script   a JSON list of steps, appended to the queue; {"queued": n}
  POST /table    answers by question content (see table_answer), replacing
                 the table before (--table FILE loads one at start)
  POST /reset    empties the queue, the table and the log
  GET  /log      {"connections": n, "requests": [...]}

On start it prints one JSON line to stdout and flushes it:
  {"port": P, "control_port": C, "ca_bundle": PATH or null}
It stops when its standard input ends (the test that started it has gone) or
on SIGTERM / SIGINT. Standard library only; TLS uses a throwaway CA and server
certificate made with the `openssl` command in the folder given by --dir.
"""

import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"


class State:
    """What the two listeners share, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.steps = []  # queued steps; a step with "repeat" n serves n requests
        self.requests = []
        self.connections = 0
        self.active = 0  # requests received and not yet answered
        self.table = {}  # answers by question content (POST /table)

    def next_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def take_step(self):
        with self.lock:
            if not self.steps:
                return {}
            step = self.steps[0]
            left = step.get("repeat", 1) - 1
            if left <= 0:
                self.steps.pop(0)
            else:
                step["repeat"] = left
            return step

    def record(self, entry):
        with self.lock:
            self.active += 1
            entry["active"] = self.active
            self.requests.append(entry)

    def answered(self):
        with self.lock:
            self.active -= 1

    def script(self, steps):
        with self.lock:
            self.steps.extend(dict(s) for s in steps)
            return len(self.steps)

    def set_table(self, table):
        with self.lock:
            self.table = table

    def get_table(self):
        with self.lock:
            return self.table

    def reset(self):
        with self.lock:
            self.table = {}
            self.steps.clear()
            self.requests.clear()
            self.connections = 0

    def log(self):
        with self.lock:
            return {"connections": self.connections, "requests": list(self.requests)}


STATE = State()


BILOU = ("BEGIN", "INSIDE", "END", "SINGLE", "OUT")
NO_KIND = "none of these"


def instructions_text(question):
    """The question's text: its instructions, or their first part."""
    text = question.get("instructions")
    if isinstance(text, list) and text:
        text = text[0]
    return text if isinstance(text, str) else ""


def marked(text):
    """The words a recognition question wraps in [[ ]] (the last such pair)."""
    start = text.rfind("[[")
    end = text.find("]]", start + 2)
    return text[start + 2:end] if start >= 0 and end >= 0 else None


def picked(names, pick, weight=0.9):
    """A choice answer that gives `pick` `weight` and shares the rest."""
    rest = (1.0 - weight) / (len(names) - 1) if len(names) > 1 else 0.0
    return {"type": "choice",
            "probabilities": {n: (weight if n == pick else rest) for n in names}}


def table_answer(question, table, state=None):
    """The answer the table gives the question, or None.

    The table's members, all optional:
      "labels":  {token: BILOU label} for boundary questions (others OUT),
      "kinds":   {wrapped words: kind} for kind questions (others none of these),
      "yes":     {text: probability} for yes/no questions whose text holds it,
      "choices": {text: option} for other choice questions whose text holds it,
      "fail":    [text, ...]: questions whose text holds one get an answer of
                 no known type, so that the question fails,
      "fail_records": [text, ...]: the first question of a request whose
                 record (its "state") holds one gets an answer of its type
                 without its value, so that it alone fails (a reply whose
                 every answer failed is refused whole),
      "in_state": true: "yes", "choices" and "fail" also look in the request's
                 state when it is a text, where a record asked without a
                 shared context stands (its question text is the same for
                 every record). The first entry found in table order wins.
    """
    kind = question.get("type")
    text = instructions_text(question)
    searched = text
    if table.get("in_state") is True and isinstance(state, str):
        searched = text + "\n" + state
    if any(f in searched for f in table.get("fail", [])):
        return {"type": "other"}
    if kind == "choice":
        names = list(question.get("criteria") or {})
        if all(label in names for label in BILOU) and "labels" in table:
            return picked(names, table["labels"].get(marked(text), "OUT"))
        if NO_KIND in names and "kinds" in table:
            return picked(names, table["kinds"].get(marked(text), NO_KIND))
        for part, option in table.get("choices", {}).items():
            if part in searched and option in names:
                return picked(names, option)
    if kind == "noul":
        for part, p in table.get("yes", {}).items():
            if part in searched:
                return {"type": "noul", "noul": p}
    return None


def default_answer(question, table=None, state=None):
    """An answer of the shape the wire question asks for."""
    kind = question.get("type") if isinstance(question, dict) else None
    if kind is not None and table:
        answer = table_answer(question, table, state)
        if answer is not None:
            return answer
    if kind == "noul":
        return {"type": "noul", "noul": 0.75}
    if kind == "choice":
        names = list(question.get("criteria") or {})
        share = 1.0 / len(names) if names else 0.0
        return {"type": "choice", "probabilities": {n: share for n in names}}
    if kind == "score":
        levels = question.get("criteria") or []
        share = 1.0 / len(levels) if levels else 0.0
        return {"type": "score", "probabilities": {str(i): share for i in range(len(levels))}}
    return {"type": "other"}


def default_reply(body):
    """The reply to a request body, or None when the body is not a request."""
    try:
        request = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(request, dict) or not isinstance(request.get("questions"), dict):
        return None
    model = request.get("model")
    if not isinstance(model, str):
        return None
    table = STATE.get_table()
    state = request.get("state")
    answers = {name: default_answer(q, table, state) for name, q in request["questions"].items()}
    if table and isinstance(state, str) and any(f in state for f in table.get("fail_records", [])):
        first = next(iter(answers), None)
        if first is not None:
            answers[first] = {"type": request["questions"][first].get("type")}
    return {
        "model": model,
        "answers": answers,
        "usage": {"input_tokens": (len(body) + 3) // 4, "output_tokens": len(answers)},
    }


class BackendHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive unless a step closes
    server_version = "fake-vantoline"
    sys_version = ""

    def setup(self):
        self.connection_id = STATE.next_connection()
        sock = self.request
        if isinstance(sock, ssl.SSLSocket):
            # The handshake runs here, on the connection's own thread, so a
            # client that never completes it blocks nobody else.
            sock.settimeout(10)
            sock.do_handshake()
            sock.settimeout(None)
        super().setup()

    def handle(self):
        try:
            super().handle()
        except (ssl.SSLError, ConnectionError, socket.timeout, OSError):
            pass

    def log_message(self, format, *args):  # quiet: the log endpoint tells all
        pass

    def do_POST(self):
        self.serve()

    def do_GET(self):
        self.serve()

    def do_CONNECT(self):
        # Reached only when a client takes this server for its proxy.
        self.serve()

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        received_ns = time.monotonic_ns()
        STATE.record({
            "received_ns": received_ns,
            "connection": self.connection_id,
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "body_bytes": len(body),
        })
        # Counted as answered before the first byte of the answer leaves, so
        # that a client's next request can never find this one still active.
        self.counted = True
        try:
            self.answer(STATE.take_step(), body)
        finally:
            self.leave()

    def leave(self):
        if self.counted:
            self.counted = False
            STATE.answered()

    def answer(self, step, body):
        if step.get("delay_ms"):
            time.sleep(step["delay_ms"] / 1000.0)
        self.leave()
        if step.get("close"):
            self.close_connection = True
            self.drop()
            return
        status, payload = self.payload(step, body)
        if "pad_to" in step and len(payload) < step["pad_to"]:
            payload += b" " * (step["pad_to"] - len(payload))
        self.send_response_only(status)
        for name, value in step.get("headers", []):
            self.send_header(name, value)
        chunked = bool(step.get("chunked"))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(payload)))
        if not any(n.lower() == "content-type" for n, _ in step.get("headers", [])):
            self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.flush()
        if step.get("body_delay_ms"):
            time.sleep(step["body_delay_ms"] / 1000.0)
        if "cut" in step:
            # Announce the whole body, send its first bytes, then hang up.
            self.wfile.write(payload[: step["cut"]])
            self.wfile.flush()
            self.close_connection = True
            self.drop()
            return
        if chunked:
            for start in range(0, len(payload), 16384):
                piece = payload[start:start + 16384]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(payload)
        self.wfile.flush()

    def payload(self, step, body):
        status = step.get("status", 200)
        if "body" in step:
            return status, step["body"].encode("utf-8")
        if "reply" in step:
            return status, json.dumps(step["reply"], separators=(",", ":")).encode("utf-8")
        if not 200 <= status < 300:
            return status, b'{"detail":{"error_type":"scripted"}}'
        if self.command != "POST" or not self.path.endswith("/vantoline"):
            return 404, b'{"detail":{"error_type":"not_found"}}'
        reply = default_reply(body)
        if reply is None:
            return 400, b'{"detail":{"error_type":"invalid_request"}}'
        if "model" in step:
            reply["model"] = step["model"]
        reply["answers"].update(step.get("answers", {}))
        return status, json.dumps(reply, separators=(",", ":")).encode("utf-8")

    def drop(self):
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # one request per connection

    def log_message(self, format, *args):
        pass

    def reply(self, status, value):
        data = json.dumps(value, separators=(",", ":")).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/log":
            self.reply(200, STATE.log())
        else:
            self.reply(404, {"error": "unknown control path"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/script":
            try:
                steps = json.loads(body.decode("utf-8"))
            except ValueError as e:
                self.reply(400, {"error": str(e)})
                return
            if not isinstance(steps, list) or not all(isinstance(s, dict) for s in steps):
                self.reply(400, {"error": "a script is a list of objects"})
                return
            self.reply(200, {"queued": STATE.script(steps)})
        elif self.path == "/table":
            try:
                table = json.loads(body.decode("utf-8"))
            except ValueError as e:
                self.reply(400, {"error": str(e)})
                return
            if not isinstance(table, dict):
                self.reply(400, {"error": "a table is an object"})
                return
            STATE.set_table(table)
            self.reply(200, {})
        elif self.path == "/reset":
            STATE.reset()
            self.reply(200, {})
        else:
            self.reply(404, {"error": "unknown control path"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # A client that gives up (a refused certificate, a time-out) is part
        # of what the tests do; nothing to print.
        pass


def make_certificates(folder):
    """A throwaway CA and a server certificate for 127.0.0.1 and localhost."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=velquorin fake backend CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *curve, "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=localhost")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return (os.path.join(folder, "ca.pem"), os.path.join(folder, "server.pem"),
            os.path.join(folder, "server.key"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tls", action="store_true", help="serve HTTPS on the backend port")
    parser.add_argument("--dir", help="folder for the TLS files (default: a temporary one)")
    parser.add_argument("--table", metavar="FILE",
                        help="start with this answer table (a JSON object, as POST /table takes)")
    args = parser.parse_args()
    if args.table is not None:
        with open(args.table, encoding="utf-8") as f:
            table = json.load(f)
        if not isinstance(table, dict):
            parser.error("--table: a table is a JSON object")
        STATE.set_table(table)

    own_dir = None
    ca_bundle = None
    backend = Server((LOOPBACK, 0), BackendHandler)
    if args.tls:
        folder = args.dir
        if folder is None:
            folder = own_dir = tempfile.mkdtemp(prefix="fake-backend-")
        ca_bundle, cert, key = make_certificates(folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(cert, key)
        backend.socket = context.wrap_socket(backend.socket, server_side=True,
                                             do_handshake_on_connect=False)
    control = Server((LOOPBACK, 0), ControlHandler)

    for server in (backend, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()

    print(json.dumps({"port": backend.server_address[1],
                      "control_port": control.server_address[1],
                      "ca_bundle": ca_bundle}), flush=True)
    while not stop.wait(0.5):
        pass
    if own_dir:
        shutil.rmtree(own_dir, ignore_errors=True)
    os._exit(0)


if __name__ == "__main__":
    main()
