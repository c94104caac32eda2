#!/usr/bin/env python3
"""Serves the bundled demo web application over local HTTPS.

Usage: server.py --cert PEM --key KEY [--host 127.0.0.1] [--port 8443] [--root DIR] [--update DIR]

With --update, the update artefacts in DIR (ondix-linux.json, ondix-linux.zip and its .minisig) are
served under /cue/, so that the shell finds a newer build of itself.
"""
import argparse
import http.server
import os
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    update_dir = None

    def translate_path(self, path):
        name = path.split("?", 1)[0].split("#", 1)[0]
        if self.update_dir and name.startswith("/cue/ondix-linux."):
            leaf = os.path.basename(name)
            if leaf in ("ondix-linux.json", "ondix-linux.zip", "ondix-linux.zip.minisig"):
                return os.path.join(self.update_dir, leaf)
        return super().translate_path(path)

    def end_headers(self):
        # Fine-grained page clocks (performance.now) for the demo's latency readouts.
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if self.path.split("?")[0] == "/cue/download/broken":
            self.send_broken_download()
            return
        super().do_GET()

    def send_broken_download(self):
        # Promises a large file, sends a little of it and drops the connection: the shell reports the failure.
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Disposition", 'attachment; filename="show-backup.zip"')
        self.send_header("Content-Length", str(8 << 20))
        self.end_headers()
        self.wfile.write(b"\0" * 65536)
        self.wfile.flush()
        self.close_connection = True
        self.connection.shutdown(2)


def serve(root, host, port, cert, key, update_dir=None):
    Handler.update_dir = update_dir
    handler = lambda *a, **kw: Handler(*a, directory=root, **kw)
    httpd = http.server.ThreadingHTTPServer((host, port), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    return httpd


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8443)
    p.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "www"))
    p.add_argument("--update", default=None, help="folder with the update artefacts to serve")
    a = p.parse_args()
    httpd = serve(a.root, a.host, a.port, a.cert, a.key, a.update and os.path.abspath(a.update))
    print(f"demo on https://{a.host}:{a.port}/cue/", flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
