# Parses a stored mail with Python's email package (policy default) and
# prints "standard" when it has what every mail must: a Date: that parses,
# one Message-ID: of the form <left@right>, a From: whose every address has
# a domain, and no defect in any part; otherwise one line per failure.
import email
import email.policy
import re
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)
failures = []
if message["Date"] is None or message["Date"].datetime is None:
    failures.append("date %r" % message["Date"])
ids = message.get_all("Message-ID") or []
if len(ids) != 1 or not re.fullmatch(r"<[^<>@\s]+@[^<>@\s]+>", str(ids[0])):
    failures.append("message-id %r" % ids)
senders = message["From"].addresses if message["From"] is not None else ()
if not senders or any(not a.domain for a in senders):
    failures.append("from %r" % message["From"])
for part in message.walk():
    for defect in part.defects:
        failures.append("defect %r" % defect)
print("\n".join(failures) if failures else "standard")
