# Parses a stored mail with Python's email package and prints the addresses
# of its To header as a mail reader finds them, one a line, then the length
# of its longest header line and any defects the parser found.
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    raw = f.read()
message = email.message_from_bytes(raw, policy=email.policy.default)
for address in message["To"].addresses:
    print("to", address.addr_spec)
head = raw.split(b"\r\n\r\n", 1)[0]
print("longest", max(len(line) for line in head.split(b"\r\n")))
for defect in message.defects:
    print("defect", defect)
