"""FTP server for the network tests, on 127.0.0.1 with a port of its own.

Usage: ftp_server.py ROOT PORT_FILE LOG_FILE

Serves ROOT to the anonymous user and to user "tester" with password
"secret". Its passive replies name 127.0.0.2 while it listens on 127.0.0.1,
so only a client that connects to the control connection's peer gets data.
The banner is longer than 75 characters, which makes the greeting a
multi-line reply. Every command received goes to LOG_FILE. The chosen port
is written to PORT_FILE once the server accepts connections.
"""
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    root, port_file, log_file = sys.argv[1:4]
    logging.basicConfig(filename=log_file, level=logging.DEBUG)
    authorizer = DummyAuthorizer()
    authorizer.add_user("tester", "secret", root, perm="elr")
    authorizer.add_anonymous(root)
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = "Test server for the updater's network transfers; this greeting is long on purpose."
    handler.masquerade_address = "127.0.0.2"
    handler.auth_failed_timeout = 0.05
    server = FTPServer(("127.0.0.1", 0), handler)
    port = server.socket.getsockname()[1]
    with open(port_file + ".tmp", "w") as out:
        out.write("%d\n" % port)
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
