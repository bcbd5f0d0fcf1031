# Parses a stored mail with Python's email package and prints what a mail
# reader sees: the multipart types with their boundaries, and every leaf
# part's type, id, file name and decoded content (repr), one line each.
import email
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f)
print("subject", repr(message["Subject"]))
print("x-mailer", message["X-Mailer"].split(" v.")[0])
for part in message.walk():
    if part.is_multipart():
        print("multipart", part.get_content_type(), part.get_boundary())
    else:
        print("part", part.get_content_type(), part.get_content_charset(),
              part["Content-ID"], part.get_filename(),
              repr(part.get_payload(decode=True)))
for defect in message.defects:
    print("defect", defect)
