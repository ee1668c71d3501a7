#!/usr/bin/env python3
"""Samples a running daemon from one long-lived session-bus connection: every
INTERVAL_MS its thread count (/proc/PID/task) and the round trip of one
method call, until STOPFILE exists or SECONDS pass. One line per sample:

    ELAPSED_MS THREADS ROUNDTRIP_MS RESULT

RESULT is "ok", the error name, or "noreply" (nothing within 5 s). Timing
from one connection keeps process start-up out of the figure, so it is the
daemon's answer time and not the machine's fork time. The wire protocol is
spoken directly (no D-Bus module for Python is assumed).

usage: bus_probe.py PID STOPFILE [SECONDS=120] [INTERVAL_MS=50] [METHOD=IsReady]
"""
import os
import socket
import struct
import sys
import time


def bus_socket():
    addr = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    for part in addr.split(";"):
        if not part.startswith("unix:"):
            continue
        kv = dict(p.split("=", 1) for p in part[5:].split(","))
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if "path" in kv:
            s.connect(kv["path"])
        elif "abstract" in kv:
            s.connect("\0" + kv["abstract"])
        else:
            continue
        return s
    raise SystemExit("no unix address in DBUS_SESSION_BUS_ADDRESS")


class Conn:
    def __init__(self):
        self.sock = bus_socket()
        self.buf = b""
        self.serial = 0
        self.sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        line = self._line()
        if not line.startswith(b"OK"):
            raise SystemExit("bus refused authentication: %r" % line)
        self.sock.sendall(b"BEGIN\r\n")
        serial = self.send("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello")
        if self.reply(serial, 5.0) != "ok":
            raise SystemExit("Hello failed")

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise SystemExit("bus closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def send(self, dest, path, iface, member):
        self.serial += 1
        fields = b""

        def field(code, sig, value):
            nonlocal fields
            fields += b"\0" * (-len(fields) % 8)
            enc = value.encode()
            fields += struct.pack("<B", code) + bytes([1]) + sig.encode() + b"\0"
            fields += b"\0" * (-(len(fields)) % 4)
            fields += struct.pack("<I", len(enc)) + enc + b"\0"

        field(1, "o", path)
        field(2, "s", iface)
        field(3, "s", member)
        field(6, "s", dest)
        head = struct.pack("<cBBBIII", b"l", 1, 0, 1, 0, self.serial, len(fields)) + fields
        head += b"\0" * (-len(head) % 8)
        self.sock.sendall(head)
        return self.serial

    def _message(self, deadline):
        while True:
            if len(self.buf) >= 16:
                e = "<" if self.buf[0:1] == b"l" else ">"
                mtype = self.buf[1]
                body_len, _, flen = struct.unpack(e + "III", self.buf[4:16])
                hlen = 16 + flen + (-(16 + flen) % 8)
                total = hlen + body_len
                if len(self.buf) >= total:
                    fields = self.buf[16:16 + flen]
                    self.buf = self.buf[total:]
                    return mtype, self._fields(fields, e)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                raise SystemExit("bus closed the connection")
            self.buf += chunk

    @staticmethod
    def _fields(data, e):
        out, i = {}, 0
        while i < len(data):
            i += -i % 8
            if i >= len(data):
                break
            code = data[i]
            slen = data[i + 1]
            sig = data[i + 2:i + 2 + slen].decode()
            i += 3 + slen
            if sig in ("s", "o"):
                i += -i % 4
                n = struct.unpack(e + "I", data[i:i + 4])[0]
                out[code] = data[i + 4:i + 4 + n].decode("utf-8", "replace")
                i += 5 + n
            elif sig == "g":
                n = data[i]
                out[code] = data[i + 1:i + 1 + n].decode()
                i += 2 + n
            elif sig == "u":
                i += -i % 4
                out[code] = struct.unpack(e + "I", data[i:i + 4])[0]
                i += 4
            else:
                break
        return out

    def reply(self, serial, timeout):
        """"ok", the error name, or "noreply" for the call with this serial."""
        deadline = time.monotonic() + timeout
        while True:
            m = self._message(deadline)
            if m is None:
                return "noreply"
            mtype, fields = m
            if fields.get(5) != serial:
                continue  # a signal or a late answer to an earlier call
            return "ok" if mtype == 2 else str(fields.get(4, "error"))


def main():
    pid, stopfile = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 120
    interval = (float(sys.argv[4]) if len(sys.argv) > 4 else 50) / 1000
    method = sys.argv[5] if len(sys.argv) > 5 else "IsReady"
    conn = Conn()
    start = time.monotonic()
    while time.monotonic() - start < seconds and not os.path.exists(stopfile):
        try:
            threads = len(os.listdir("/proc/%s/task" % pid))
        except OSError:
            threads = 0
        t0 = time.monotonic()
        serial = conn.send("zq.orvane.velmo", "/zq/orvane/velmo", "zq.orvane.velmo", method)
        result = conn.reply(serial, 5.0)
        t1 = time.monotonic()
        print("%d %d %.1f %s" % ((t0 - start) * 1000, threads, (t1 - t0) * 1000, result), flush=True)
        time.sleep(max(0.0, interval - (time.monotonic() - t0)))


if __name__ == "__main__":
    main()
