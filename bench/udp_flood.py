#!/usr/bin/env python3
"""Sends numbered, time-stamped datagrams to 127.0.0.1:PORT at a steady rate from its own process.

Usage: udp_flood.py PORT RATE SECONDS SIZE [TAG]
Each datagram: 4-byte sequence number (little endian), 8-byte send time in microseconds since 1970, then
padding up to SIZE bytes (beginning with TAG, hex, when given: a receiver can tell this sender's datagrams
from another's on the same port). Prints how many were sent.
"""
import socket
import struct
import sys
import time

port, rate, seconds, size = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
tag = bytes.fromhex(sys.argv[5]) if len(sys.argv) > 5 else b""
pad = (tag + b"\0" * max(0, size - 12))[:max(0, size - 12)]
total = int(rate * seconds)
start = time.monotonic()
sent = 0
tick = 0.002                      # send in small batches every 2 ms: steady without a busy loop
while sent < total:
    due = min(total, int((time.monotonic() - start) * rate) + 1)
    while sent < due:
        sock.sendto(struct.pack("<Iq", sent, int(time.time() * 1e6)) + pad, ("127.0.0.1", port))
        sent += 1
    time.sleep(tick)
print(sent, flush=True)
