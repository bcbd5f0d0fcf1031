# An SMTP peer on a free loopback port that says its port on its first line
# and, like a server that checks a mail before it answers, holds its reply
# to the final "." of each mail: until the client gives up (closes the
# connection) or the second argument's seconds (3 without) from the
# connection have passed. Either way it keeps the mail, as such a server
# does, in the directory given as first argument (1.eml with its envelope
# in 1.rcpt,
# 2.eml ...), and only then replies. Every reply is the code alone, as
# RFC 5321 allows ("220", "250", "354", "221"). It serves one client after
# another until it is ended.
import os
import select
import socket
import sys
import time

directory = sys.argv[1]
hold = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
count = 0

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(4)
print("listening on port", listener.getsockname()[1], flush=True)


def keep(sender, recipients, content):
    global count
    count += 1
    base = os.path.join(directory, str(count))
    with open(base + ".rcpt.tmp", "w") as f:
        f.write(sender + "\n" + "\n".join(recipients) + "\n")
    with open(base + ".eml.tmp", "wb") as f:
        f.write(content)
    os.rename(base + ".rcpt.tmp", base + ".rcpt")
    os.rename(base + ".eml.tmp", base + ".eml")


def address(command):
    text = command.decode()
    return text[text.index("<") + 1:text.rindex(">")].lower()


def serve(client, since):
    pending = b""

    def line():
        nonlocal pending
        while b"\r\n" not in pending:
            chunk = client.recv(65536)
            if not chunk:
                raise EOFError
            pending += chunk
        text, pending = pending.split(b"\r\n", 1)
        return text

    client.sendall(b"220\r\n")
    sender, recipients = "", []
    while True:
        command = line()
        word = command[:4].upper()
        if word == b"MAIL":
            sender, recipients = address(command), []
        elif word == b"RCPT":
            recipients.append(address(command))
        elif word == b"QUIT":
            client.sendall(b"221\r\n")
            return
        if word != b"DATA":
            client.sendall(b"250\r\n")
            continue
        client.sendall(b"354\r\n")
        content = b""
        while True:
            text = line()
            if text == b".":
                break
            content += (text[1:] if text.startswith(b".") else text) + b"\r\n"
        # The client's closing is the condition waited for; the hold bounds
        # the wait.
        left = since + hold - time.monotonic()
        gave_up = False
        if left > 0:
            readable, _, _ = select.select([client], [], [], left)
            gave_up = bool(readable) and not client.recv(1, socket.MSG_PEEK)
        keep(sender, recipients, content)
        if gave_up:
            return
        client.sendall(b"250\r\n")


while True:
    client, _ = listener.accept()
    try:
        serve(client, time.monotonic())
    except (EOFError, OSError):
        pass
    client.close()
