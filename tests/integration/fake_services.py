#!/usr/bin/env python3
"""Stand-in for the lyrics and album-information services, on 127.0.0.1.

    fake_services.py TABLE LOG PORTFILE

TABLE is a JSON list of routes: {"path": "/api/get", "match": {"track_name":
"X"}, "answers": [ANSWER, ...]}. The first route whose path is equal and
whose match parameters all equal the request's takes the request; its
answers are given in order and the last one repeats. An ANSWER is
{"status": N} with one of "json" (a value; the text "{base}" in its strings
becomes this server's address), "body" (text), "hex" (bytes), "size" (that
many bytes of "x"), or {"action": "hang"} (never answers) or {"action":
"close"} (closes the connection without an answer). Unmatched requests get
404. Every request is appended to LOG as one JSON line: time, path, raw
query, parameters and headers. The port goes to PORTFILE once listening.
"""
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

table_file, log_file, port_file = sys.argv[1:4]
routes = json.load(open(table_file, encoding="utf-8"))
lock = threading.Lock()
never = threading.Event()  # hung requests wait on it; nobody sets it
base = ""


def fill(v):
    if isinstance(v, str):
        return v.replace("{base}", base)
    if isinstance(v, list):
        return [fill(x) for x in v]
    if isinstance(v, dict):
        return {k: fill(x) for k, x in v.items()}
    return v


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        params = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        with lock:
            with open(log_file, "a", encoding="utf-8") as f:
                f.write(json.dumps({"time": time.time(), "path": url.path, "query": url.query,
                                    "params": params, "headers": dict(self.headers.items())}) + "\n")
            answer = None
            for r in routes:
                if r["path"] == url.path and all(params.get(k) == v for k, v in r.get("match", {}).items()):
                    answers = r["answers"]
                    answer = answers[0] if len(answers) == 1 else answers.pop(0)
                    break
        if answer is None:
            answer = {"status": 404, "body": "not found"}
        action = answer.get("action")
        if action == "hang":
            never.wait()
            return
        if action == "close":
            self.close_connection = True
            return
        if "json" in answer:
            body = json.dumps(fill(answer["json"])).encode()
        elif "hex" in answer:
            body = bytes.fromhex(answer["hex"])
        elif "size" in answer:
            body = b"x" * answer["size"]
        else:
            body = answer.get("body", "").encode()
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
base = "http://127.0.0.1:%d" % server.server_address[1]
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
