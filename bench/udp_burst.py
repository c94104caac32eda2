#!/usr/bin/env python3
"""Sends numbered, time-stamped datagrams to 127.0.0.1:PORT as fast as it can for SECONDS.

Usage: udp_burst.py PORT SECONDS SIZE
Same datagrams as udp_flood.py (4-byte sequence number, 8-byte send time in microseconds, padding to SIZE).
Prints how many were sent.
"""
import socket
import struct
import sys
import time

port, seconds, size = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
pad = b"\0" * max(0, size - 12)
end = time.monotonic() + seconds
sent = 0
while time.monotonic() < end:
    for _ in range(256):
        sock.sendto(struct.pack("<Iq", sent, int(time.time() * 1e6)) + pad, ("127.0.0.1", port))
        sent += 1
print(sent, flush=True)
