# An SMTP peer on a free loopback port that says its port on its first line
# and then answers one client slowly: every byte of every reply is sent on
# its own, the first argument's seconds after the one before. The greeting
# carries as many "x" as the second argument says; every command is
# answered as a willing server would.
import socket
import sys
import time

delay = float(sys.argv[1])
padding = int(sys.argv[2])

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print("listening on port", listener.getsockname()[1], flush=True)
client, _ = listener.accept()
client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def trickle(text):
    for byte in text.encode():
        client.sendall(bytes([byte]))
        time.sleep(delay)


try:
    trickle("220 " + "x" * padding + "\r\n")
    data = False
    for line in client.makefile("rb"):
        line = line.rstrip(b"\r\n")
        if data:
            if line == b".":
                data = False
                trickle("250 ok\r\n")
            continue
        command = line[:4].upper()
        if command == b"DATA":
            data = True
            trickle("354 go\r\n")
        elif command == b"QUIT":
            trickle("221 bye\r\n")
            break
        else:
            trickle("250 ok\r\n")
except OSError:
    pass
