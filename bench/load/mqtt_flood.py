#!/usr/bin/env python3
"""Publishes lines of stdin as MQTT messages on one connection, as fast as the broker reads.

usage: mqtt_flood.py HOST PORT TOPIC [QOS] < lines

Speaks MQTT 3.1.1 on a plain socket (CONNECT, one PUBLISH per line, DISCONNECT): the broker's
ingest from one publisher, without a client library's own pacing in the way. QOS is 0 (default)
or 1; with 1 the publishes are pipelined (at most 60,000 unacknowledged) and the broker's PUBACKs
are read as they come, the DISCONNECT waiting for the last one.
"""
import socket
import sys
import threading
import time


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
    qos = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    sock = socket.create_connection((host, port), timeout=30)
    # CONNECT: protocol "MQTT" level 4, clean session, keep-alive 60 s
    sock.sendall(packet(0x10, utf8("MQTT") + bytes([4, 0x02, 0, 60]) + utf8("bench-flood")))
    connack = sock.recv(4)
    if len(connack) < 4 or connack[0] != 0x20 or connack[3] != 0:
        sys.exit("mqtt_flood: connection refused: %r" % connack)

    window = threading.Semaphore(60000)  # unacknowledged publishes allowed
    acks = [0]

    def read_acks():  # every packet from the broker here is a 4-byte PUBACK
        buf = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            n = len(buf) // 4
            buf = buf[n * 4:]
            acks[0] += n
            for _ in range(n):
                window.release()

    if qos == 1:
        threading.Thread(target=read_acks, daemon=True).start()
    head = utf8(topic)
    batch = []
    count = 0
    packet_id = 0
    for line in sys.stdin.buffer:
        payload = line.rstrip(b"\n")
        if qos == 1:
            window.acquire()
            packet_id = packet_id % 65535 + 1
            batch.append(packet(0x32, head + packet_id.to_bytes(2, "big") + payload))
        else:
            batch.append(packet(0x30, head + payload))
        count += 1
        if len(batch) == 1000:
            sock.sendall(b"".join(batch))
            batch = []
    sock.sendall(b"".join(batch))
    deadline = time.monotonic() + 60
    while qos == 1 and acks[0] < count and time.monotonic() < deadline:
        time.sleep(0.01)
    sock.sendall(bytes([0xE0, 0]))  # DISCONNECT
    sock.close()
    print(count)


if __name__ == "__main__":
    main()
