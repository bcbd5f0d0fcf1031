#!/usr/bin/env python3
"""A scripted TLS server on loopback for the TLS socket tests.

It speaks through memory BIOs, so that it decides which records share a TCP
segment. Usage: tls_peer.py CERT KEY; it prints "port N" and serves one
connection with TLS 1.2, printing "sni NAME" for the name in its hello:
- its last handshake flight and the greeting, two records "one\\r\\n" and
  "two\\r\\n", leave in one segment;
- a line "BIG n" is answered with n bytes (0123456789 repeated) in records
  of at most 16 KiB, all in one send;
- a line "BYE" is answered with the close alert, then the connection ends.
"""
import socket
import ssl
import sys


def main():
    cert, key = sys.argv[1], sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    # The name the client's hello asked for, "sni None" for none.
    context.sni_callback = lambda _tls, name, _context: print("sni", name, flush=True)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("port", listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)

    def receive():
        data = conn.recv(65536)
        if not data:
            sys.exit(0)
        incoming.write(data)

    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            if outgoing.pending:
                conn.sendall(outgoing.read())
            receive()
    tls.write(b"one\r\n")
    tls.write(b"two\r\n")
    conn.sendall(outgoing.read())

    pending = b""
    while True:
        while b"\r\n" not in pending:
            try:
                pending += tls.read(65536)
            except ssl.SSLWantReadError:
                receive()
            except ssl.SSLZeroReturnError:
                return
        line, pending = pending.split(b"\r\n", 1)
        if line.startswith(b"BIG "):
            n = int(line[4:])
            body = (b"0123456789" * (n // 10 + 1))[:n]
            for at in range(0, n, 16384):
                tls.write(body[at:at + 16384])
            conn.sendall(outgoing.read())
        elif line == b"BYE":
            try:
                tls.unwrap()
            except ssl.SSLWantReadError:
                pass
            conn.sendall(outgoing.read())
            conn.close()
            return


main()
