#!/usr/bin/env python3
"""A fake ACI.dev project of 50 applications of 40 functions each (the bench's shapes)."""
import json, sys
from urllib.parse import urlparse, parse_qs
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

APPS, FUNCS = 50, 40
def app(i): return "BENCH_APP_%d" % i
def functions(a):
    return [{"name": "%s__FUNCTION_%d" % (a, f), "description": "Function %d of %s" % (f, a),
             "input_schema": {"type": "object", "required": ["query"], "properties": {
                 "query": {"type": "string", "description": "What to look for"},
                 "limit": {"type": "integer", "default": 10},
                 "filter": {"type": "object", "properties": {"owner": {"type": "string"}}}}}} for f in range(FUNCS)]
CONFIGS = json.dumps([{"app_name": app(i)} for i in range(APPS)]).encode()
SEARCH = {app(i): json.dumps(functions(app(i))).encode() for i in range(APPS)}

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        u = urlparse(self.path)
        if u.path == "/v1/app-configurations": out = CONFIGS
        elif u.path == "/v1/functions/search": out = SEARCH.get(parse_qs(u.query).get("app_names", [""])[0], b"[]")
        else: out = b"{}"
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out))); self.end_headers(); self.wfile.write(out)
class Server(ThreadingHTTPServer):
    request_queue_size = 128  # 50 loads connect at once; a short backlog drops SYNs (1 s retries)
Server(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
