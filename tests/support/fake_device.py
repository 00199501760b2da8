#!/usr/bin/python3
"""A scripted device REST API over HTTPS for the HTTP client tests: answers what a real device
will not do on demand (404s, bodies that are not JSON, stalls, redirects, huge bodies).

usage: fake_device.py CERT KEY PORTFILE API_KEY
Writes the port it listens on (127.0.0.1) to PORTFILE once ready.
"""
import http.server
import json
import ssl
import sys
import time

cert, key, portfile, api_key = sys.argv[1:5]
posts = []  # the paths of every accepted POST, in order


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as a device does

    def log_message(self, *args):
        pass

    def reply(self, code, body, headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def reply_and_close(self, headers, data):
        """Answers 200 with exactly these headers and bytes, then closes the connection."""
        self.send_response(200)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        if self.headers.get("X-API-Key") != api_key:
            return self.reply(403, "CSRF Error\n")
        path = self.path
        if path == "/rest/system/status":
            return self.reply(200, json.dumps({"myID": "DEV-1", "goroutines": 12, "alloc": 5000000000}))
        if path == "/rest/system/connections":
            return self.reply(200, json.dumps({
                "total": {"at": "2026-12-15T10:00:00.5+01:00", "inBytesTotal": 1000, "outBytesTotal": 2000},
                "connections": {"PEER-1": {"connected": True, "address": "127.0.0.1:22001"},
                                "PEER-2": {"connected": False}}}))
        if path == "/rest/system/version":
            return self.reply(200, json.dumps({"arch": "amd64", "os": "linux", "version": "v1.19.2-ds1",
                                               "longVersion": "syncthing v1.19.2", "codename": "Fermium Flea"}))
        if path == "/rest/system/config":
            return self.reply(200, json.dumps({"version": 36, "folders": [{"id": "f1", "path": "/f1"}],
                                               "devices": [{"deviceID": "DEV-1", "name": "fake <one>"}]}))
        if path == "/debug/posts":
            return self.reply(200, json.dumps(posts))
        if path.startswith("/rest/events?"):
            query = path.split("?", 1)[1]
            if not query.startswith("events=FolderErrors%2CFolderSummary&since="):
                return self.reply(400, "unexpected query " + query)
            since = int(query.rsplit("=", 1)[1])
            events = [
                {"id": 1, "type": "FolderSummary", "time": "2026-12-15T10:00:00.000000001Z",
                 "data": {"folder": "f1", "summary": {"globalFiles": 10, "inSyncFiles": 7, "globalBytes": 1000,
                                                      "inSyncBytes": 700, "needFiles": 3}}},
                {"id": 2, "type": "FolderErrors", "time": "2026-12-15T10:00:01Z",
                 "data": {"folder": "f1", "errors": [{"error": "permission denied", "path": "a/b"}]}},
                {"id": 3, "type": "FolderSummary", "time": "2026-12-15T10:00:02Z",
                 "data": {"folder": "f2", "summary": {"globalFiles": 5, "inSyncFiles": 5}}},
            ]
            fresh = [e for e in events if e["id"] > since]
            if not fresh:
                time.sleep(5)  # a long poll with nothing new
            return self.reply(200, json.dumps(fresh))
        if path == "/notfound":
            return self.reply(404, "404 page not found\n")
        if path == "/notjson":
            return self.reply(200, "hello")
        if path == "/empty":
            return self.reply(200, "")
        if path == "/stall":
            time.sleep(3)
            return self.reply(200, "{}")
        if path == "/redirect":
            return self.reply(302, "", [("Location", "/rest/system/status")])
        if path == "/resumed":  # whether this connection resumed an earlier TLS session, and its version
            self.close_connection = True
            answer = {"resumed": self.connection.session_reused, "version": self.connection.version()}
            return self.reply(200, json.dumps(answer), [("Connection", "close")])
        if path == "/queued":  # whether the next request was there before this answer (pipelining)
            self.connection.setblocking(False)
            try:
                queued = len(self.rfile.peek(1)) > 0
            except (OSError, ValueError):
                queued = False
            finally:
                self.connection.setblocking(True)
            return self.reply(200, json.dumps({"queued": queued}))
        if path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b'{"myID": ', b'"DEV-1"}'):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        if path == "/untilclose":  # the body ends where the connection does, without close_notify
            return self.reply_and_close([("Connection", "close")], b'{"myID": "DEV-1"}')
        if path == "/truncated":  # closes before the announced length
            return self.reply_and_close([("Content-Length", "100")], b'{"myID": ')
        if path == "/big":
            return self.reply(200, json.dumps({"data": "x" * 5000000}))
        return self.reply(404, "404 page not found\n")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.headers.get("X-API-Key") != api_key:
            return self.reply(403, "CSRF Error\n")
        posts.append(self.path)
        return self.reply(200, json.dumps({"echo": json.loads(body or b"null")}))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
