# python3 listen_and_run.py PORT PROGRAM ARGS...
# Binds 127.0.0.1:PORT, then replaces itself with PROGRAM, the listening socket on descriptor 0.
# When the port cannot be bound it ends with status 98 after the line
# "cannot listen on 127.0.0.1:PORT: REASON".
import os
import socket
import sys

s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen(128)
except OSError as e:
    print("cannot listen on 127.0.0.1:%s: %s" % (sys.argv[1], e.strerror), flush=True)
    sys.exit(98)
os.dup2(s.fileno(), 0)
os.execv(sys.argv[2], sys.argv[2:])
