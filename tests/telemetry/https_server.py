#!/usr/bin/env python3
"""A scripted HTTPS server for the telemetry client tests.

Makes its own certificate authority and a server certificate for 127.0.0.1 in the folder given, listens on an
ephemeral port of 127.0.0.1 and prints "READY <port> <ca file>". Every request is printed as one JSON line
(method, path, headers, raw body length, the body as sent and, for gzip bodies, as decoded by Python's gzip,
and the body as parsed by Python's json, null when it is not JSON).

Commands arrive on standard input, one JSON object a line:
  {"respond": {"status": 503, "headers": {...}, "body": "...", "body_size": n, "hold": true}}  queues the answer
      (body_size: n bytes of "x" in place of the body) to the next
      request (answers are used in order; without one a request gets 200 "{}") and prints {"queued": <count>}
      once it is queued, so the test sends its request only after; a held answer waits for
  {"release": <request number>}
  {"quit": true}
"""
import gzip
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading

folder = sys.argv[1]
lock = threading.Lock()
answers = []
released = {}
counter = [0]


def make_certificates():
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Telemetry Test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


def emit(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        raw = self.rfile.read(length) if length else b""
        decoded = raw
        gzipped = self.headers.get("Content-Encoding") == "gzip"
        if gzipped:
            decoded = gzip.decompress(raw)
        with lock:
            counter[0] += 1
            number = counter[0]
            answer = answers.pop(0) if answers else {}
            event = threading.Event()
            released[number] = event
        try:
            parsed = json.loads(decoded) if decoded else None
        except ValueError:
            parsed = None
        emit({"request": number, "method": self.command, "path": self.path,
              "headers": {k: v for k, v in self.headers.items()}, "raw_length": len(raw),
              "body": decoded.decode("utf-8", "replace"), "json": parsed})
        if answer.get("hold"):
            event.wait(60)
        body = b"x" * answer["body_size"] if "body_size" in answer else answer.get("body", "{}").encode()
        try:
            self.send_response(answer.get("status", 200))
            for name, value in answer.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Type", answer.get("content_type", "application/json"))
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def commands():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        if "respond" in command:
            with lock:
                answers.append(command["respond"])
                queued = len(answers)
            emit({"queued": queued})
        elif "release" in command:
            with lock:
                event = released.get(command["release"])
            if event:
                event.set()
        elif command.get("quit"):
            break
    os._exit(0)


def main():
    ca_pem, pem, key = make_certificates()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    emit({"ready": server.server_address[1], "ca": ca_pem})
    commands()


if __name__ == "__main__":
    main()
