# Event streams that never read: `stalled_streams.py PORT COUNT` opens COUNT
# GET /events connections to 127.0.0.1:PORT with small receive buffers, so
# what the server sends them backs up at once, prints how many it opened,
# then holds them (for 10 minutes at most) until it is killed.
import socket
import sys
import time

port, n = int(sys.argv[1]), int(sys.argv[2])
conns = []
for _ in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    conns.append(s)
print(len(conns), flush=True)
time.sleep(600)
