# An SMTP sink on a free loopback port for the network check tests: it
# says its port on its first line and accepts (and drops) what it is sent.
import asyncio
import socket

from aiosmtpd.handlers import Sink
from aiosmtpd.smtp import SMTP


async def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(Sink(), hostname="sink.test"), sock=s)
    print("listening on port", s.getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
