# An SMTP sink on a free loopback port for the mail library's tests: it says
# its port on its first line and stores each message it accepts, as the
# server received it, in the directory given as first argument (1.eml, ...,
# with the envelope recipients in 1.rcpt). With "--quit-500" it answers QUIT
# with 500; with "--drop" it stores nothing (the benchmark's sink). Other
# scripted servers import its Store and serve() to keep mail the same way.
import asyncio
import os
import socket
import sys

from aiosmtpd.smtp import SMTP


class Store:
    count = 0

    def __init__(self, directory, drop=False):
        self.directory = directory
        self.drop = drop

    def keep(self, envelope):
        """Writes the message and its envelope, each whole under its final name."""
        Store.count += 1
        base = os.path.join(self.directory, str(Store.count))
        with open(base + ".rcpt.tmp", "w") as f:
            f.write(envelope.mail_from + "\n" + "\n".join(envelope.rcpt_tos) + "\n")
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".rcpt.tmp", base + ".rcpt")
        os.rename(base + ".eml.tmp", base + ".eml")

    async def handle_DATA(self, server, session, envelope):
        if not self.drop:
            self.keep(envelope)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith("refused"):
            return "550 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"


async def serve(make_server):
    """Serves on a free loopback port, said on the first line of the output."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(make_server, sock=s)
    print("listening on port", s.getsockname()[1], flush=True)
    await server.serve_forever()


def main():
    directory = sys.argv[1]
    quit500 = "--quit-500" in sys.argv[2:]
    drop = "--drop" in sys.argv[2:]

    class Server(SMTP):
        async def smtp_QUIT(self, arg):
            if quit500:
                await self.push("500 not now")
                self.transport.close()
            else:
                await super().smtp_QUIT(arg)

    asyncio.run(serve(
        lambda: Server(Store(directory, drop), hostname="sink.test", data_size_limit=0)))


if __name__ == "__main__":
    main()
