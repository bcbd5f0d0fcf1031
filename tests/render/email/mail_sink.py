# An SMTP sink on a free loopback port for the mail library's tests: it says
# its port on its first line and stores each message it accepts, as the
# server received it, in the directory given as first argument (1.eml, ...,
# with the envelope recipients in 1.rcpt). With "--quit-500" it answers QUIT
# with 500; with "--drop" it stores nothing (the benchmark's sink).
import asyncio
import os
import socket
import sys

from aiosmtpd.smtp import SMTP

directory = sys.argv[1]
quit500 = "--quit-500" in sys.argv[2:]
drop = "--drop" in sys.argv[2:]


class Store:
    count = 0

    async def handle_DATA(self, server, session, envelope):
        if drop:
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
        if address.startswith("refused"):
            return "550 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"


class Server(SMTP):
    async def smtp_QUIT(self, arg):
        if quit500:
            await self.push("500 not now")
            self.transport.close()
        else:
            await super().smtp_QUIT(arg)


async def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: Server(Store(), hostname="sink.test", data_size_limit=0), sock=s)
    print("listening on port", s.getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
