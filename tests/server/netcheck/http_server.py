# An HTTP server on a free loopback port for the network check tests: it
# says its port on its first line. Paths: /ok (200), /moved (302), /big
# (a body of 10,000 bytes with "tail-mark" at its end), /huge (2 MiB, the
# mark half a MiB past the first), /echo (the request's header lines as body).
# With --tls CERT KEY it speaks HTTPS.
import http.server
import socket
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/ok" or path == "/":
            self.answer(200, b"hello from the test server\n")
        elif path == "/moved":
            self.send_response(302)
            self.send_header("Location", "/ok")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/big":
            self.answer(200, b"x" * 9991 + b"tail-mark")
        elif path == "/huge":
            self.answer(200, b"y" * (1536 * 1024) + b"tail-mark" + b"z" * (512 * 1024))
        elif path == "/echo":
            body = ("target " + self.path + "\n" + str(self.headers)).encode()
            self.answer(200, body)
        else:
            self.answer(404, b"no such page\n")

    def answer(self, code, body):
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) == 4 and sys.argv[1] == "--tls":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("listening on port", server.server_address[1], flush=True)
server.serve_forever()
