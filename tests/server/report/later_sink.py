# A scripted mail server for the report mail's tries again: as the mail
# library's sink (its port on its first line, each message it accepts
# stored as 1.eml with its envelope in 1.rcpt in the directory given), but
# a recipient starting with "later" is refused for now (451) and one
# starting with "refused" for good (550); a mail to one starting with
# "spam" is refused for good after its data (554), and one to "drop…" loses
# its connection there, before any reply; "cut…" loses it before the reply
# to its RCPT.
import asyncio
import os
import socket
import sys

from aiosmtpd.smtp import SMTP

directory = sys.argv[1]


class Store:
    count = 0

    async def handle_DATA(self, server, session, envelope):
        if any(r.startswith("spam") for r in envelope.rcpt_tos):
            return "554 looks like spam"
        if any(r.startswith("drop") for r in envelope.rcpt_tos):
            server.transport.abort()
            return "250 OK"
        Store.count += 1
        base = os.path.join(directory, str(Store.count))
        with open(base + ".rcpt.tmp", "w") as f:
            f.write(envelope.mail_from + "\n" + "\n".join(envelope.rcpt_tos) + "\n")
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".rcpt.tmp", base + ".rcpt")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith("cut"):
            server.transport.abort()
            return "250 OK"
        if address.startswith("later"):
            return "451 try again later"
        if address.startswith("refused"):
            return "550 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"


async def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(Store(), hostname="later.test", data_size_limit=0), sock=s)
    print("listening on port", s.getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
