#!/usr/bin/env python3
"""Publishes lines of stdin as MQTT QoS 0 messages on one connection, as fast as the broker reads.

usage: mqtt_flood.py HOST PORT TOPIC < lines

Speaks MQTT 3.1.1 on a plain socket (CONNECT, PUBLISH QoS 0 per line, DISCONNECT): the broker's
ingest from one publisher, without a client library's own pacing in the way.
"""
import socket
import sys


def remaining_length(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def packet(kind, body):
    return bytes([kind]) + remaining_length(len(body)) + body


def utf8(s):
    b = s.encode()
    return len(b).to_bytes(2, "big") + b


def main():
    host, port, topic = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    sock = socket.create_connection((host, port), timeout=30)
    # CONNECT: protocol "MQTT" level 4, clean session, keep-alive 60 s
    sock.sendall(packet(0x10, utf8("MQTT") + bytes([4, 0x02, 0, 60]) + utf8("bench-flood")))
    connack = sock.recv(4)
    if len(connack) < 4 or connack[0] != 0x20 or connack[3] != 0:
        sys.exit("mqtt_flood: connection refused: %r" % connack)
    head = utf8(topic)
    batch = []
    count = 0
    for line in sys.stdin.buffer:
        batch.append(packet(0x30, head + line.rstrip(b"\n")))
        count += 1
        if len(batch) == 1000:
            sock.sendall(b"".join(batch))
            batch = []
    batch.append(bytes([0xE0, 0]))  # DISCONNECT
    sock.sendall(b"".join(batch))
    sock.close()
    print(count)


if __name__ == "__main__":
    main()
