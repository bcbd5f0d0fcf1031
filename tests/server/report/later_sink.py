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
import sys

from aiosmtpd.smtp import SMTP

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "render", "email"))
import mail_sink  # noqa: E402


class Store(mail_sink.Store):
    async def handle_DATA(self, server, session, envelope):
        if any(r.startswith("spam") for r in envelope.rcpt_tos):
            return "554 looks like spam"
        if any(r.startswith("drop") for r in envelope.rcpt_tos):
            server.transport.abort()
            return "250 OK"
        self.keep(envelope)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith("cut"):
            server.transport.abort()
            return "250 OK"
        if address.startswith("later"):
            return "451 try again later"
        return await super().handle_RCPT(server, session, envelope, address, options)


asyncio.run(mail_sink.serve(
    lambda: SMTP(Store(sys.argv[1]), hostname="later.test", data_size_limit=0)))
