# Parses a stored mail with Python's email package and prints its Subject
# and X- headers as a mail reader decodes them (repr), then the length of
# its longest header line and any defects the parser found.
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    raw = f.read()
message = email.message_from_bytes(raw, policy=email.policy.default)
for name in ["Subject"] + sorted(k for k in message.keys() if k.startswith("X-Kv")):
    print(name.lower(), repr(str(message[name])))
head = raw.split(b"\r\n\r\n", 1)[0]
print("longest", max(len(line) for line in head.split(b"\r\n")))
for defect in message.defects:
    print("defect", defect)
