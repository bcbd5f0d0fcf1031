# The yardstick of the SMTP benchmark: sends the stored mail to the sink at
# the given port with Python's smtplib, count times, and prints the seconds
# each delivery took, one a line.
import smtplib
import sys
import time

port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
with open(path, "rb") as f:
    data = f.read()
for _ in range(count):
    start = time.perf_counter()
    with smtplib.SMTP("127.0.0.1", port) as s:
        s.sendmail("kelvun@example.org", ["a@example.org"], data)
    print(time.perf_counter() - start, flush=True)
