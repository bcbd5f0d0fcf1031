# An SMTP peer on a free loopback port that says its port on its first line
# and answers one client as a willing server would until the client has
# sent its whole message; then it closes the connection without a reply.
import socket

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print("listening on port", listener.getsockname()[1], flush=True)
client, _ = listener.accept()
pending = b""


def line():
    global pending
    while b"\r\n" not in pending:
        chunk = client.recv(65536)
        if not chunk:
            raise EOFError
        pending += chunk
    text, pending = pending.split(b"\r\n", 1)
    return text


try:
    client.sendall(b"220 closing.test\r\n")
    while True:
        command = line().upper()
        if command.startswith(b"DATA"):
            client.sendall(b"354 go on\r\n")
            while line() != b".":
                pass
            break
        client.sendall(b"250 ok\r\n")
except (EOFError, OSError):
    pass
client.close()
