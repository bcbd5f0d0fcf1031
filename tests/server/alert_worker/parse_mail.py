# Parses a stored mail with Python's email package and prints what a mail
# reader sees: the subject, the X- headers but X-Mailer, then every part's
# type with, for a leaf, its charset, Content-ID, file name and decoded
# content (repr), one line each.
import email
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f)
print("subject", repr(message["Subject"]))
for name, value in message.items():
    if name.startswith("X-") and name != "X-Mailer":
        print("header", name, repr(value))
for name in ("Bcc", "Cc"):
    if message[name] is not None:
        print("header", name, repr(message[name]))
for part in message.walk():
    if part.is_multipart():
        print("multipart", part.get_content_type())
    else:
        print("part", part.get_content_type(), part.get_content_charset(),
              part["Content-ID"], part.get_filename(),
              repr(part.get_payload(decode=True)))
for defect in message.defects:
    print("defect", defect)
