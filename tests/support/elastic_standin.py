#!/usr/bin/python3
"""A stand-in for an Elasticsearch node, for the export's tests and benchmark: it serves exactly the
endpoints the export uses, checks every request against Elasticsearch's documented format, and
records the documents (GET /_standin/documents lists them with every rule a request broke).

usage: elastic_standin.py PORTFILE [--tls CERT KEY] [--user USER:PASSWORD] [--count-only] [--refuse-templates]

  GET  /                          node information (the health check)
  HEAD /_index_template/NAME      200 when installed, else 404
  PUT  /_index_template/NAME      installs a composable index template
  POST /INDEX/_doc                indexes one document under a new ID
  POST /_bulk                     NDJSON: action and metadata line, then the source, per document
Anything else answers 400 "no handler found", as Elasticsearch does. Writes the port it listens on
(127.0.0.1) to PORTFILE once ready. --count-only keeps counts instead of documents (benchmarks).
--refuse-templates answers template requests 403, as for a user without the right to manage them.
"""
import argparse
import base64
import http.server
import json
import re
import ssl
import sys
import threading
import uuid

ACTIONS = {"index", "create", "update", "delete"}
METADATA = {"_index", "_id", "routing", "pipeline", "require_alias", "if_seq_no", "if_primary_term",
            "version", "version_type", "dynamic_templates", "retry_on_conflict", "_source", "require_data_stream"}
TEMPLATE_KEYS = {"index_patterns", "template", "composed_of", "priority", "version", "_meta", "data_stream",
                 "allow_auto_create", "ignore_missing_component_templates", "deprecated"}
BAD_INDEX_CHARS = set('\\/*?"<>| ,#:')

args = None
lock = threading.Lock()
documents = {}  # (index, id) -> source
counts = {"documents": 0, "bulk": 0, "doc": 0, "templates": 0}
templates = {}
violations = []


def index_problem(name):
    """Why Elasticsearch would refuse the index name, or None."""
    if not name or name in (".", ".."):
        return "empty index name"
    if name != name.lower():
        return f"index name [{name}] must be lowercase"
    if name[0] in "-_+":
        return f"index name [{name}] must not start with '_', '-', or '+'"
    if any(c in BAD_INDEX_CHARS for c in name):
        return f"index name [{name}] must not contain the following characters {sorted(BAD_INDEX_CHARS)}"
    if len(name.encode()) > 255:
        return f"index name [{name}] is too long"
    return None


class Refusal(Exception):
    def __init__(self, status, kind, reason):
        super().__init__(reason)
        self.status, self.kind, self.reason = status, kind, reason


def json_object(raw, kind, what):
    """The JSON object in raw, or the refusal Elasticsearch gives for it."""
    try:
        value = json.loads(raw)
    except ValueError as e:
        raise Refusal(400, kind, f"{what}: not JSON: {e}")
    if not isinstance(value, dict):
        raise Refusal(400, kind, f"{what} must be an object")
    return value


def store(index, doc_id, source):
    """Keeps the document; whether it was created (or replaced one)."""
    with lock:
        counts["documents"] += 1
        if args.count_only:
            return True
        created = (index, doc_id) not in documents
        documents[(index, doc_id)] = source
        return created


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body=None, headers=()):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def refuse(self, refusal):
        with lock:
            violations.append(f"{self.command} {self.path}: {refusal.reason}")
        self.reply(refusal.status, {"error": {"type": refusal.kind, "reason": refusal.reason}, "status": refusal.status})

    def body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            raise Refusal(400, "illegal_argument_exception", "chunked bodies are not expected from this client")
        length = self.headers.get("Content-Length")
        if length is None:
            raise Refusal(400, "parse_exception", "request body is required")
        return self.rfile.read(int(length))

    def json_body(self, allowed=("application/json",)):
        ctype = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if ctype not in allowed:
            raise Refusal(406, "media_type_header_exception",
                          f"Content-Type header [{self.headers.get('Content-Type')}] is not supported")
        raw = self.body()
        if not raw:
            raise Refusal(400, "parse_exception", "request body is required")
        return raw

    def authorized(self):
        if not args.user:
            return True
        expected = "Basic " + base64.b64encode(args.user.encode()).decode()
        if self.headers.get("Authorization") == expected:
            return True
        self.reply(401, {"error": {"type": "security_exception", "reason": "missing authentication credentials"},
                         "status": 401}, [("WWW-Authenticate", 'Basic realm="security" charset="UTF-8"')])
        return False

    def handle_any(self):
        if self.path.startswith("/_standin/"):
            return self.standin()
        if not self.authorized():
            if self.headers.get("Content-Length"):
                self.rfile.read(int(self.headers["Content-Length"]))
            return
        path = self.path.split("?")[0]
        try:
            if self.command in ("GET", "HEAD") and path == "/":
                return self.reply(200, {"name": "standin", "cluster_name": "pernu-test",
                                        "version": {"number": "8.11.0", "build_flavor": "default"},
                                        "tagline": "You Know, for Search"})
            m = re.fullmatch(r"/_index_template/([^/]+)", path)
            # Answers of Elasticsearch's own, not breaches of its rules: no violation recorded.
            if m and args.refuse_templates:
                if self.headers.get("Content-Length"):
                    self.rfile.read(int(self.headers["Content-Length"]))
                return self.reply(403, {"error": {"type": "security_exception",
                                                  "reason": "action [indices:admin/index_template/put] is unauthorized"},
                                        "status": 403})
            if m and self.command == "GET":
                if m.group(1) not in templates:
                    return self.reply(404, {"error": {"type": "resource_not_found_exception",
                                                      "reason": f"index template matching [{m.group(1)}] not found"},
                                            "status": 404})
                return self.reply(200, {"index_templates": [{"name": m.group(1), "index_template": templates[m.group(1)]}]})
            if m and self.command == "HEAD":
                return self.reply(200 if m.group(1) in templates else 404)
            if m and self.command == "PUT":
                return self.put_template(m.group(1))
            if path == "/_bulk" and self.command in ("POST", "PUT"):
                return self.bulk()
            m = re.fullmatch(r"/([^/_][^/]*)/_doc", path)
            if m and self.command == "POST":
                return self.index_one(m.group(1))
            if self.headers.get("Content-Length"):
                self.rfile.read(int(self.headers["Content-Length"]))
            raise Refusal(400, "illegal_argument_exception",
                          f"no handler found for uri [{self.path}] and method [{self.command}]")
        except Refusal as r:
            self.refuse(r)

    def put_template(self, name):
        body = json_object(self.json_body(), "parse_exception", "the template")
        unknown = set(body) - TEMPLATE_KEYS
        if unknown:
            raise Refusal(400, "x_content_parse_exception", f"unknown field [{sorted(unknown)[0]}]")
        patterns = body.get("index_patterns")
        if isinstance(patterns, str):
            patterns = [patterns]
        if not patterns or not all(isinstance(p, str) and p for p in patterns):
            raise Refusal(400, "action_request_validation_exception", "index patterns are missing")
        template = body.get("template", {})
        if not isinstance(template, dict) or set(template) - {"settings", "mappings", "aliases", "lifecycle"}:
            raise Refusal(400, "x_content_parse_exception", "template holds settings, mappings and aliases only")
        mappings = template.get("mappings", {})
        if "_doc" in mappings or any(isinstance(v, dict) and "properties" in v for k, v in mappings.items()
                                     if k != "properties"):
            raise Refusal(400, "mapper_parsing_exception", "mapping types are not supported")
        with lock:
            templates[name] = body
            counts["templates"] += 1
        self.reply(200, {"acknowledged": True})

    def index_one(self, index):
        problem = index_problem(index)
        if problem:
            raise Refusal(400, "invalid_index_name_exception", problem)
        source = json_object(self.json_body(), "mapper_parsing_exception", "the document")
        doc_id = uuid.uuid4().hex[:20]
        store(index, doc_id, source)
        with lock:
            counts["doc"] += 1
        self.reply(201, {"_index": index, "_id": doc_id, "_version": 1, "result": "created",
                         "_shards": {"total": 1, "successful": 1, "failed": 0}, "_seq_no": 0, "_primary_term": 1})

    def bulk(self):
        raw = self.json_body(("application/x-ndjson", "application/json"))
        if not raw.endswith(b"\n"):
            raise Refusal(400, "illegal_argument_exception", "The bulk request must be terminated by a newline [\\n]")
        lines = raw[:-1].split(b"\n")
        items, i = [], 0
        while i < len(lines):
            number = i + 1
            try:
                action = json.loads(lines[i])
            except ValueError as e:
                raise Refusal(400, "x_content_parse_exception", f"line [{number}]: not JSON: {e}")
            if not isinstance(action, dict) or len(action) != 1 or next(iter(action)) not in ACTIONS:
                raise Refusal(400, "illegal_argument_exception", f"Malformed action/metadata line [{number}]")
            op, meta = next(iter(action.items()))
            if not isinstance(meta, dict):
                raise Refusal(400, "illegal_argument_exception", f"Malformed action/metadata line [{number}]")
            unknown = set(meta) - METADATA
            if unknown:
                raise Refusal(400, "illegal_argument_exception",
                              f"Action/metadata line [{number}] contains an unknown parameter [{sorted(unknown)[0]}]")
            index = meta.get("_index")
            problem = "index is missing" if index is None else index_problem(index)
            if problem:
                raise Refusal(400, "action_request_validation_exception", f"line [{number}]: {problem}")
            i += 1
            if op == "delete":
                items.append({op: {"_index": index, "_id": meta.get("_id"), "result": "not_found", "status": 404}})
                continue
            if i >= len(lines):
                raise Refusal(400, "illegal_argument_exception", f"line [{number}]: the source line is missing")
            source = json_object(lines[i], "mapper_parsing_exception", f"line [{i + 1}]: the source")
            i += 1
            doc_id = meta.get("_id") or uuid.uuid4().hex[:20]
            created = store(index, doc_id, source)
            items.append({op: {"_index": index, "_id": doc_id, "_version": 1,
                               "result": "created" if created else "updated", "status": 201 if created else 200}})
        with lock:
            counts["bulk"] += 1
        self.reply(200, {"took": 1, "errors": False, "items": items})

    def standin(self):
        with lock:
            body = {"documents": [{"index": k[0], "id": k[1], "source": v} for k, v in documents.items()],
                    "counts": dict(counts), "templates": sorted(templates), "violations": list(violations)}
        self.reply(200, body)

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = handle_any


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("portfile")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--user")
    parser.add_argument("--count-only", action="store_true")
    parser.add_argument("--refuse-templates", action="store_true")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*args.tls)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.portfile + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(args.portfile + ".tmp", args.portfile)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
