#!/usr/bin/env python3
"""A tiny origin server for trying the proxy: answers every GET with a small page; under /casino
the page talks about gambling, enough for the sample configuration's content check to block it,
and /eicar.com is the anti-virus test file (harmless; every scanner knows it).

A proxy in direct mode passes the request target on as the client sent it, an absolute URL such
as http://127.0.0.1:8080/, which Python's own http.server does not map to a file; this one does
not care. Usage: python3 etc/demo-origin.py [port]   (default 8080, on 127.0.0.1)
"""
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer


# The anti-virus test file, put together here so that this script itself does not hold it.
EICAR = ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").encode()


class Origin(BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.endswith("/eicar.com"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(EICAR)))
            self.end_headers()
            self.wfile.write(EICAR)
            return
        if self.path.startswith("/casino") or "/casino" in self.path:
            text = ("<p>Play poker, roulette and blackjack at our online casino. "
                    "Place your bets: the jackpot is waiting at every slot machine.</p>\n") * 3
        else:
            text = f"<p>You asked for {self.path}</p>"
        body = (
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>Demo origin</title></head>\n<body><h1>Hello through the proxy</h1>"
            f"{text}</body></html>\n"
        ).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        # The verdict cache keeps the verdict of a page under its Last-Modified date.
        self.send_header("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT")
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8080
    print(f"demo origin on http://127.0.0.1:{port}/")
    HTTPServer(("127.0.0.1", port), Origin).serve_forever()
