#!/usr/bin/env python3
"""An agent of the front end's tests, written apart from the server's code:
its own BER coding, hashlib's MD5, pow for Diffie-Hellman and the
cryptography package's AES, so that a fault shared by both sides cannot
hide. It connects over loopback, sends its wants and follows the server
through the key agreement, the hallmark and both challenges, then sends the
requests it is given. Every step it sees is one line on standard output:

    offer <hasMasterKey> <hasHallmark>      nack <reason>
    parameters                              key <k>
    ack                                     hallmark <hex>
    authenticated                           servertime <sec> <usec>
    hwscan <nack>                           upgrade <entry> <data as hex>
    checkin <ack> <confChanged> <upgradeAvailable> <hwScanWanted> <groups>
    downtime <success> <message>            closed (the server ended the connection)
    configured <id> <checkinFrequency> <servers as host:port joined by ",">
    confgroup <path>                        confcheck <path> <id> <frequency> <serverId> <conf>

A configuration answer is the configured line, then one confgroup line per
group and one confcheck line per check in the answer's order; a path joins
the group ids with "/". A check's conf reads cont:<four thresholds>,
real:<four thresholds> (each i<integer>, r<real> or n), log,
enum:<statuses joined by ","> or adv:<separator>/<inclusion>/<silenceWarn>/
<silenceAlert> followed by one ";<regex>/<status>/<decision>/<destination>"
per rule (a missing silence limit reads n).

The groups of a check-in answer read id[sub-groups;actions], sub-groups and
actions separated by "|".

Arguments are name=value pairs: port, name, domain, id, version (515),
members (6), hasMasterKey, hasHallmark, testing (0/1), key (a master key it
already holds, decimal), hallmark (one it already holds), x (its public
value instead of g^x; it then waits for the end), stop (after=wants|offer|parameters: it then waits for
the server to end the connection), flip (1: the last byte of its response to
the server's challenge is wrong), wrong (x|response|challenge: a server-time
request goes in place of that message), conf (a JSON file: the configuration
request, see configure_request), requests (comma-separated: time, hwscan, configure,
upgrade:<package>.<major>.<minor>.<build>, downtime:<minutes>,
checkin:<results>, the results separated by "+", each
<id>/<time>/<status>/<value>/<path>: the value i<integer>, s<text> or n (NULL),
the path's names separated by ">").
"""
import hashlib
import json
import os
import secrets
import socket
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PAD = 0x19


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def primitive(tag, body):
    return bytes([tag]) + der_length(len(body)) + body


def constructed(tag, parts):
    head = bytes(tag) if isinstance(tag, (bytes, bytearray)) else bytes([tag])
    return head + b"\x80" + b"".join(parts) + b"\x00\x00"


def top_tag(n):
    return bytes([0x60 + n]) if n < 31 else bytes([0x7F, n])


def integer(v):
    length = max(1, (v.bit_length() + 8) // 8)
    return primitive(0x02, v.to_bytes(length, "big", signed=True))


def bignum(v):
    return primitive(0x02, v.to_bytes((v.bit_length() + 7) // 8, "big"))


def text(s):
    return primitive(0x04, s.encode())


def boolean(b):
    return primitive(0x01, b"\x01" if b else b"\x00")


class Reader:
    """BER values from a byte source, skipping pad bytes between messages."""

    def __init__(self, source):
        self.source = source
        self.buffer = bytearray()

    def need(self, n):
        while len(self.buffer) < n:
            chunk = self.source()
            if not chunk:
                raise EOFError
            self.buffer += chunk

    def octet(self):
        self.need(1)
        b = self.buffer[0]
        del self.buffer[0]
        return b

    def value(self):
        first = self.octet()
        tag = first
        if first & 0x1F == 0x1F:
            number = 0
            while True:
                b = self.octet()
                number = number * 128 + (b & 0x7F)
                if not b & 0x80:
                    break
            tag = (first, number)
        length = self.octet()
        if length == 0x80:
            children = []
            while True:
                self.need(2)
                if self.buffer[0] == 0 and self.buffer[1] == 0:
                    del self.buffer[:2]
                    return tag, children
                children.append(self.value())
        if length & 0x80:
            count = length & 0x7F
            length = 0
            for _ in range(count):
                length = length * 256 + self.octet()
        self.need(length)
        body = bytes(self.buffer[:length])
        del self.buffer[:length]
        if first & 0x20:
            inner = Reader(lambda: b"")
            inner.buffer = bytearray(body)
            children = []
            while inner.buffer:
                children.append(inner.value())
            return tag, children
        return tag, body

    def message(self):
        while True:
            self.need(1)
            if self.buffer[0] != PAD:
                break
            del self.buffer[0]
        return self.value()


def top_number(tag):
    if isinstance(tag, tuple):
        return tag[1]
    return tag - 0x60


def number(value):
    return int.from_bytes(value[1], "big")


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.cipher = None
        self.plain = Reader(self.receive)

    def receive(self):
        data = self.sock.recv(4096)
        if self.cipher is None or not data:
            return data
        self.pending += data
        whole = len(self.pending) - len(self.pending) % 16
        out = self.decryptor.update(bytes(self.pending[:whole]))
        del self.pending[:whole]
        return out if out else self.receive()

    def encrypt(self, hallmark):
        key = bytes.fromhex(hallmark.rjust(32, "0"))
        self.cipher = Cipher(algorithms.AES(key), modes.ECB())
        self.encryptor = self.cipher.encryptor()
        self.decryptor = self.cipher.decryptor()
        # What arrived after the last clear message is already enciphered.
        self.pending = bytearray(self.plain.buffer)
        whole = len(self.pending) - len(self.pending) % 16
        self.plain.buffer = bytearray(self.decryptor.update(bytes(self.pending[:whole])))
        del self.pending[:whole]

    def send(self, message):
        if self.cipher is not None:
            message += bytes([PAD]) * (-len(message) % 16)
            message = self.encryptor.update(message)
        self.sock.sendall(message)

    def read(self):
        tag, children = self.plain.message()
        return top_number(tag), children


def say(*words):
    print(*words, flush=True)


def digest_number(hallmark, challenge):
    return int.from_bytes(hashlib.md5((hallmark + str(challenge)).encode()).digest(), "big")


def check_value(given):
    if given[0] == "i":
        return integer(int(given[1:]))
    if given[0] == "s":
        return text(given[1:])
    return primitive(0x05, b"")


def checkin_request(given):
    results = []
    for result in filter(None, given.split("+")):
        oid, time, status, value, path = result.split("/")
        names = [text(name) for name in filter(None, path.split(">"))]
        results.append(constructed(0x30, [integer(int(time)), text("c"),
                                          primitive(0x0A, int(status).to_bytes(1, "big", signed=True)),
                                          constructed(0x30, names), check_value(value), text(oid)]))
    return constructed(top_tag(10), [constructed(0x30, results)])


def real(v):
    if v == 0:
        return primitive(0x09, b"")
    return primitive(0x09, b"\x00" + ("%e" % v).encode())


def enumerated(v):
    return primitive(0x0A, int(v).to_bytes(max(1, (int(v).bit_length() + 8) // 8), "big", signed=True))


def request_value(v):
    if v is None:
        return primitive(0x05, b"")
    if isinstance(v, float):
        return real(v)
    if isinstance(v, int):
        return integer(v)
    return text(v)


def configure_request(given):
    """The JSON object: version [package, major, minor, build, caps],
    hostInfo [[label, value], ...], groups [{id, name, format, flag, checks,
    groups}], checks [{id, name, type, unit, min, max, description}] (min and
    max a number or null), descriptions [[number, good, warn, alert], ...]."""
    def check(c):
        return constructed(0x30, [text(c["id"]), text(c.get("name", "")), text(c.get("comment", "")),
                                  enumerated(c.get("type", 0)), text(c.get("unit", "")),
                                  request_value(c.get("value")), request_value(c.get("min")),
                                  request_value(c.get("max")), integer(c.get("description", 0))])

    def group(g):
        return constructed(0x30, [text(g["id"]), text(g.get("name", "")),
                                  constructed(0x30, [check(c) for c in g.get("checks", [])]),
                                  constructed(0x30, [group(s) for s in g.get("groups", [])]),
                                  text(g.get("format", "")), boolean(g.get("flag", False))])

    version = [integer(v) for v in given.get("version", [1, 3, 8, 5153, 4])]
    lines = [constructed(0x30, [text(label), text(value)]) for label, value in given.get("hostInfo", [])]
    descriptions = [constructed(0x30, [integer(n), text(g), text(w), text(a)])
                    for n, g, w, a in given.get("descriptions", [])]
    return constructed(top_tag(8), version + [constructed(0x30, lines),
                                              constructed(0x30, [group(g) for g in given.get("groups", [])]),
                                              constructed(0x30, descriptions)])


def read_value(value):
    tag, body = value
    if tag == 0x02:
        return "i%d" % int.from_bytes(body, "big", signed=True)
    if tag == 0x09:
        if not body:
            return "r0"
        if body[0] == 0:
            return "r%g" % float(body[1:].decode())
        return "r" + {0x40: "inf", 0x41: "-inf"}.get(body[1], "nan")
    return "n"


def signed(body):
    return int.from_bytes(body, "big", signed=True)


def read_conf(conf):
    tag, body = conf
    alternative = tag >> 3 if isinstance(tag, int) else tag[1]
    kind = (tag & 0x1F) if isinstance(tag, int) else tag[1]
    if kind == 0:
        return "cont:" + ",".join(read_value(v) for v in body)
    if kind == 3:
        return "real:" + ",".join(read_value(v) for v in body)
    if kind == 2:
        return "log"
    if kind == 1:
        return "enum:" + ",".join(str(signed(s[1])) for s in body[0][1])
    if kind == 4:
        separator, inclusion, rules, warn, alert = body
        out = "adv:%s/%d/%s/%s" % (separator[1].decode(), signed(inclusion[1]),
                                  read_value(warn)[1:] if warn[0] == 0x02 else "n",
                                  read_value(alert)[1:] if alert[0] == 0x02 else "n")
        for rule in rules[1]:
            regex, status, decision, destination = rule[1]
            out += ";%s/%d/%d/%s" % (regex[1].decode(), signed(status[1]), signed(decision[1]),
                                     destination[1].decode())
        return out
    return "?%r" % (alternative,)


def conf_groups(groups, path):
    for group in groups[1]:
        gid, checks, subs = group[1]
        here = path + [gid[1].decode()]
        say("confgroup", "/".join(here))
        for c in checks[1]:
            frequency, cid, conf, server = c[1]
            say("confcheck", "/".join(here), cid[1].decode(), signed(frequency[1]), server[1].decode(),
                read_conf(conf))
        conf_groups(subs, here)


def action_groups(groups):
    out = []
    for group in groups[1]:
        gid, subs, actions = group[1]
        out.append(gid[1].decode() + "[" + "|".join(action_groups(subs)) + ";" +
                   "|".join(a[1][0][1].decode() for a in actions[1]) + "]")
    return out


def server_time_request():
    return constructed(top_tag(23), [integer(1), integer(2)])


def wait_closed(conn):
    try:
        while True:
            conn.read()
    except (EOFError, ConnectionError):
        say("closed")


def main():
    args = dict(a.split("=", 1) for a in sys.argv[1:])
    flag = lambda name: args.get(name, "0") == "1"
    version = int(args.get("version", "515"))
    conn = Connection(int(args["port"]))
    members = [text(args.get("name", "host")), text(args.get("domain", ".")),
               text(args.get("id", "")), boolean(flag("hasMasterKey")),
               boolean(flag("hasHallmark")), boolean(flag("testing"))]
    key = constructed(0xA1, members[: int(args.get("members", "6"))])
    conn.send(constructed(top_tag(0), [integer(version), key]))
    stop = args.get("stop", "")
    wrong = args.get("wrong", "")
    try:
        n, body = conn.read()
        if n == 3:
            say("nack", body[0][1].decode())
            return wait_closed(conn)
        offered = body[1][1]
        say("offer", offered[0][1][0], offered[1][1][0])
        if stop == "offer":
            return wait_closed(conn)
        conn.send(constructed(top_tag(2), []))
        master = int(args["key"]) if "key" in args else None
        hallmark = args.get("hallmark")
        if not offered[1][1][0]:
            if not offered[0][1][0]:
                n, body = conn.read()
                if n == 3:
                    say("nack", body[0][1].decode())
                    return wait_closed(conn)
                p, g = number(body[0]), number(body[1])
                say("parameters")
                if stop == "parameters":
                    return wait_closed(conn)
                x = secrets.randbelow(p - 3) + 2
                public = int(args["x"]) if "x" in args else pow(g, x, p)
                if wrong == "x":
                    conn.send(server_time_request())
                    return wait_closed(conn)
                conn.send(constructed(top_tag(5), [bignum(public)]))
                if "x" in args:
                    return wait_closed(conn)
                n, body = conn.read()
                master = pow(number(body[0]), x, p)
                say("key", master)
                if version > 512:
                    n, body = conn.read()
                    if n == 3:
                        say("nack", body[0][1].decode())
                        return wait_closed(conn)
                    say("ack")
            n, body = conn.read()
            r = number(body[0])
            hallmark = hashlib.md5((str(master) + str(r)).encode()).hexdigest()
            say("hallmark", hallmark)
        conn.encrypt(hallmark)
        n, body = conn.read()
        answer = digest_number(hallmark, number(body[0]))
        if flag("flip"):
            answer ^= 1
        if wrong == "response":
            conn.send(server_time_request())
            return wait_closed(conn)
        conn.send(constructed(top_tag(7), [bignum(answer)]))
        if wrong == "challenge":
            conn.send(server_time_request())
            return wait_closed(conn)
        ours = int.from_bytes(os.urandom(16), "big")
        conn.send(constructed(top_tag(6), [bignum(ours)]))
        n, body = conn.read()
        if n != 7 or number(body[0]) != digest_number(hallmark, ours):
            say("server failed the challenge")
            return
        say("authenticated")
        for request in filter(None, args.get("requests", "").split(",")):
            if request == "time":
                conn.send(server_time_request())
                n, body = conn.read()
                say("servertime", number(body[0]), number(body[1]))
            elif request == "hwscan":
                conn.send(constructed(top_tag(32), []))
                n, body = conn.read()
                say("hwscan", body[0][1][0])
            elif request.startswith("upgrade:"):
                fields = [integer(int(v)) for v in request[8:].split(".")]
                conn.send(constructed(top_tag(12), fields))
                n, body = conn.read()
                say("upgrade", number(body[0]), body[1][1].hex())
            elif request.startswith("checkin:"):
                conn.send(checkin_request(request[8:]))
                n, body = conn.read()
                flags = [body[i][1][0] for i in (0, 1, 2, 4)]
                say("checkin", *flags, ",".join(action_groups(body[3])))
            elif request == "configure":
                with open(args["conf"]) as f:
                    conn.send(configure_request(json.load(f)))
                n, body = conn.read()
                if n == 3:
                    say("nack", body[0][1].decode())
                    return wait_closed(conn)
                servers = ",".join("%s:%d" % (s[1][0][1].decode(), number(s[1][1])) for s in body[2][1])
                say("configured", body[0][1].decode(), signed(body[1][1]), servers)
                conf_groups(body[3], [])
            elif request.startswith("downtime:"):
                conn.send(constructed(top_tag(30), [integer(int(request[9:]))]))
                n, body = conn.read()
                say("downtime", body[0][1][0], body[1][1].decode())
        wait_closed(conn) if args.get("wait") == "1" else None
    except (EOFError, ConnectionError):
        say("closed")


if __name__ == "__main__":
    main()
