# An FTP server on a free loopback port for the network check tests, with
# anonymous access and the user "probe" (password "s3cret"); it says its
# port on its first line.
import sys
import tempfile

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

home = tempfile.mkdtemp()
authorizer = DummyAuthorizer()
authorizer.add_user("probe", "s3cret", home)
authorizer.add_anonymous(home)
FTPHandler.authorizer = authorizer
FTPHandler.banner = "kelvun test ftp ready"
server = FTPServer(("127.0.0.1", 0), FTPHandler)
print("listening on port", server.socket.getsockname()[1], flush=True)
sys.stdout.flush()
server.serve_forever()
