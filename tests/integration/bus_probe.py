#!/usr/bin/env python3
"""Talks to the daemon from one long-lived session-bus connection, so that
timings are the daemon's answers and not the machine's process start-up.
The wire protocol is spoken directly (no D-Bus module for Python is assumed).

sample PID STOPFILE [SECONDS=120] [INTERVAL_MS=50] [METHOD=IsReady]
    Every INTERVAL_MS: the daemon's thread count (/proc/PID/task) and the
    round trip of one call, until STOPFILE exists or SECONDS pass. One line
    per sample: ELAPSED_MS THREADS ROUNDTRIP_MS RESULT, where RESULT is "ok",
    the error name, or "noreply" (nothing within 5 s); a last line "gone"
    when the process ended.

first-call PATH [SECONDS=10]
    Asks the bus whether the daemon's name has an owner, in a tight loop,
    and the moment it has, sends AddTrack(PATH) and IsReady together. Prints
    "AddTrack RESULT" and "IsReady RESULT true|false" (RESULT as above), or
    "unowned" when the name never appeared.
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
        self.answers = {}  # reply serial -> (result, body), kept until asked for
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

    def send(self, dest, path, iface, member, *strings):
        """Sends a call whose arguments are the given strings; its serial."""
        self.serial += 1
        fields = b""

        def field(code, sig, value):
            nonlocal fields
            fields += b"\0" * (-len(fields) % 8)
            enc = value.encode()
            fields += struct.pack("<B", code) + bytes([1]) + sig.encode() + b"\0"
            if sig == "g":
                fields += bytes([len(enc)]) + enc + b"\0"
                return
            fields += b"\0" * (-len(fields) % 4)
            fields += struct.pack("<I", len(enc)) + enc + b"\0"

        field(1, "o", path)
        field(2, "s", iface)
        field(3, "s", member)
        field(6, "s", dest)
        body = b""
        if strings:
            field(8, "g", "s" * len(strings))
            for text in strings:
                body += b"\0" * (-len(body) % 4)
                enc = text.encode("utf-8", "surrogateescape")
                body += struct.pack("<I", len(enc)) + enc + b"\0"
        head = struct.pack("<cBBBIII", b"l", 1, 0, 1, len(body), self.serial, len(fields)) + fields
        head += b"\0" * (-len(head) % 8)
        self.sock.sendall(head + body)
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
                    body = self.buf[hlen:total]
                    self.buf = self.buf[total:]
                    return mtype, self._fields(fields, e), body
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
        return self.answer(serial, timeout)[0]

    def answer(self, serial, timeout):
        """(result as for reply, the reply's body) for the call with this serial."""
        deadline = time.monotonic() + timeout
        while serial not in self.answers:
            m = self._message(deadline)
            if m is None:
                return "noreply", b""
            mtype, fields, body = m
            if mtype in (2, 3) and 5 in fields:  # signals are of no interest
                self.answers[fields[5]] = (("ok" if mtype == 2 else str(fields.get(4, "error"))), body)
        return self.answers.pop(serial)


def sample(pid, stopfile, seconds=120, interval_ms=50, method="IsReady"):
    conn = Conn()
    interval = float(interval_ms) / 1000
    start = time.monotonic()
    while time.monotonic() - start < float(seconds) and not os.path.exists(stopfile):
        try:
            threads = len(os.listdir("/proc/%s/task" % pid))
        except OSError:
            print("gone", flush=True)  # the daemon ended: nothing more to sample
            return
        t0 = time.monotonic()
        serial = conn.send("zq.orvane.velmo", "/zq/orvane/velmo", "zq.orvane.velmo", method)
        result = conn.reply(serial, 5.0)
        t1 = time.monotonic()
        print("%d %d %.1f %s" % ((t0 - start) * 1000, threads, (t1 - t0) * 1000, result), flush=True)
        time.sleep(max(0.0, interval - (time.monotonic() - t0)))


def first_call(path, seconds=10):
    conn = Conn()
    deadline = time.monotonic() + float(seconds)
    while time.monotonic() < deadline:
        serial = conn.send("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", "zq.orvane.velmo")
        result, body = conn.answer(serial, 5.0)
        # The answer is one boolean: a 32-bit 0 or 1.
        if result == "ok" and len(body) >= 4 and body[0:4] != b"\0\0\0\0":
            add = conn.send("zq.orvane.velmo", "/zq/orvane/velmo", "zq.orvane.velmo", "AddTrack", path)
            ready = conn.send("zq.orvane.velmo", "/zq/orvane/velmo", "zq.orvane.velmo", "IsReady")
            print("AddTrack", conn.reply(add, 10.0))
            result, body = conn.answer(ready, 10.0)
            print("IsReady", result, "true" if body[0:4] not in (b"", b"\0\0\0\0") else "false")
            return
    print("unowned")


def main():
    modes = {"sample": sample, "first-call": first_call}
    if len(sys.argv) < 2 or sys.argv[1] not in modes:
        raise SystemExit(__doc__)
    modes[sys.argv[1]](*sys.argv[2:])


if __name__ == "__main__":
    main()
