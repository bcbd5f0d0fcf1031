# Parses a stored report mail with Python's email package and prints what a
# mail reader sees, one line each: the multipart types, every leaf part's
# type, charset, Content-ID and file name (and "png" when its decoded bytes
# start with the PNG signature, "one-line" for an image one text line
# high), the Content-IDs the HTML refers to, and the decoded plain text
# after a "text:" line.
import email
import re
import struct
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f)
print("subject", repr(message["Subject"]))
print("from", message["From"])
text = ""
for part in message.walk():
    if part.is_multipart():
        print("multipart", part.get_content_type(), part.get_param("type"))
        continue
    payload = part.get_payload(decode=True)
    png = ""
    if payload.startswith(b"\x89PNG\r\n\x1a\n"):
        png = " png"
        # The IHDR chunk's height: an error image is one text line high.
        if len(payload) >= 24 and struct.unpack(">I", payload[20:24])[0] == 13:
            png += " one-line"
    print("part", part.get_content_type(), part.get_content_charset(),
          part["Content-Transfer-Encoding"], part["Content-ID"], part.get_filename(), png)
    if part.get_content_type() == "text/html":
        for cid in re.findall(r"cid:([A-Za-z0-9_]+)", payload.decode("utf-8")):
            print("html-cid", cid)
    if part.get_content_type() == "text/plain":
        text = payload.decode("utf-8")
for defect in message.defects:
    print("defect", defect)
print("text:")
print(text, end="")
