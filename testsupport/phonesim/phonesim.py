#!/usr/bin/env python3
"""A simulated iPhone for tests and benchmarks.

Answers as usbmuxd on one local listener (a UNIX socket, or TCP on 127.0.0.1 only) and, behind
usbmuxd's Connect, as lockdownd (plain text, no TLS), the house_arrest service and AFC. The folder
given with --root is served as the camera app's container: its Documents folder is what VendDocuments
opens. Point the device library at it with USBMUXD_SOCKET_ADDRESS (the address is written to
--ready-file once the listener is up).

Fault switches reproduce what a pull can meet: no device, lockdown refused, a failing
VendDocuments, no AFC session, a read error or a disconnect in the middle of a file, short reads.

Standard library only. The process lives at most --lifetime seconds and ends with its parent, or when --stop-file appears.
"""

import argparse
import os
import plistlib
import socket
import stat
import struct
import sys
import threading
import time
import uuid

LOCKDOWN_PORT = 62078
AFC_MAGIC = b"CFA6LPAA"

# AFC operations and status codes
AFC_STATUS, AFC_DATA, AFC_READ_DIR, AFC_GET_FILE_INFO = 0x01, 0x02, 0x03, 0x0A
AFC_FILE_OPEN, AFC_FILE_OPEN_RES, AFC_FILE_READ, AFC_FILE_CLOSE = 0x0D, 0x0E, 0x0F, 0x14
E_UNKNOWN, E_READ, E_INVALID_ARG, E_NOT_FOUND, E_IS_DIR, E_PERM_DENIED, E_NOT_SUPPORTED = 1, 4, 7, 8, 9, 10, 15


class Disconnect(Exception):
    pass


def recv_exact(sock, n):
    chunks = []
    while n > 0:
        b = sock.recv(min(n, 1 << 20))
        if not b:
            raise Disconnect()
        chunks.append(b)
        n -= len(b)
    return b"".join(chunks)


def send_one(sock, header, body=b""):
    """Header and body in one send call: the library reads each header with a single recv."""
    parts = [header, body] if body else [header]
    total = len(header) + len(body)
    sent = sock.sendmsg(parts)
    if sent < total:
        rest = (header + bytes(body))[sent:] if sent < len(header) else memoryview(body)[sent - len(header):]
        sock.sendall(rest)


class Simulator:
    def __init__(self, args):
        self.args = args
        self.root = os.path.realpath(args.root)
        self.udid = args.udid
        self.device_id = 7
        self.lock = threading.Lock()
        self.next_port = 49152
        self.services = {}  # port -> service name
        self.faults = set(args.fault or [])
        self.trace_file = open(args.trace, "a", buffering=1, encoding="utf-8", errors="replace") if args.trace else None
        self.extra_names = [n.encode("utf-8") for n in args.extra_name]
        if args.extra_names_file:
            with open(args.extra_names_file, "rb") as f:
                self.extra_names += [n for n in f.read().split(b"\0") if n]

    def trace(self, line):
        if self.trace_file:
            with self.lock:
                self.trace_file.write(line + "\n")

    # ---- usbmuxd -------------------------------------------------------------------------
    def mux_reply(self, sock, tag, obj):
        body = plistlib.dumps(obj, fmt=plistlib.FMT_XML)
        send_one(sock, struct.pack("<IIII", 16 + len(body), 1, 8, tag), body)

    def mux_result(self, sock, tag, number):
        self.mux_reply(sock, tag, {"MessageType": "Result", "Number": number})

    def device_entry(self):
        props = {
            "ConnectionSpeed": 480000000,
            "ConnectionType": "USB",
            "DeviceID": self.device_id,
            "LocationID": 0,
            "ProductID": 0x12A8,
            "SerialNumber": self.udid,
        }
        return {"MessageType": "Attached", "DeviceID": self.device_id, "Properties": props}

    def pair_record(self):
        return plistlib.dumps(
            {"HostID": "5E1F0C1A-0000-4000-8000-00000000CAFE", "SystemBUID": "0F0E0D0C-0000-4000-8000-000000000001"},
            fmt=plistlib.FMT_XML,
        )

    def serve_client(self, sock):
        try:
            header = recv_exact(sock, 16)
            length, _version, _message, tag = struct.unpack("<IIII", header)
            req = plistlib.loads(recv_exact(sock, length - 16)) if length > 16 else {}
            kind = req.get("MessageType", "")
            self.trace("usbmux " + kind)
            if kind == "ListDevices":
                devices = [] if "no-device" in self.faults else [self.device_entry()]
                self.mux_reply(sock, tag, {"DeviceList": devices})
            elif kind == "Listen":
                self.mux_result(sock, tag, 0)
                if "no-device" not in self.faults:
                    self.mux_reply(sock, 0, self.device_entry())
                while sock.recv(4096):
                    pass
            elif kind == "ReadBUID":
                self.mux_reply(sock, tag, {"BUID": "0F0E0D0C-0000-4000-8000-000000000001"})
            elif kind == "ReadPairRecord":
                self.mux_reply(sock, tag, {"PairRecordData": self.pair_record()})
            elif kind == "Connect":
                self.connect(sock, tag, req)
            else:
                self.mux_result(sock, tag, 1)
        except (Disconnect, ConnectionError, OSError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def connect(self, sock, tag, req):
        raw = int(req.get("PortNumber", 0))
        port = ((raw & 0xFF) << 8) | ((raw >> 8) & 0xFF)
        if int(req.get("DeviceID", 0)) != self.device_id:
            self.mux_result(sock, tag, 2)
            return
        if port == LOCKDOWN_PORT:
            if "lockdown-refused" in self.faults:
                self.trace("refuse lockdown")
                self.mux_result(sock, tag, 3)
                return
            self.mux_result(sock, tag, 0)
            self.lockdown(sock)
            return
        with self.lock:
            service = self.services.get(port)
        if service == "com.apple.mobile.house_arrest" and "service-refused" not in self.faults:
            self.mux_result(sock, tag, 0)
            self.house_arrest(sock)
            return
        self.mux_result(sock, tag, 3)

    # ---- lockdownd / house_arrest framing --------------------------------------------------
    def plist_recv(self, sock):
        (n,) = struct.unpack(">I", recv_exact(sock, 4))
        return plistlib.loads(recv_exact(sock, n))

    def plist_send(self, sock, obj):
        body = plistlib.dumps(obj, fmt=plistlib.FMT_XML)
        send_one(sock, struct.pack(">I", len(body)), body)

    def lockdown(self, sock):
        while True:
            req = self.plist_recv(sock)
            r = req.get("Request", "")
            self.trace("lockdown " + r)
            if r == "QueryType":
                self.plist_send(sock, {"Request": r, "Type": "com.apple.mobile.lockdown"})
            elif r == "GetValue":
                key = req.get("Key")
                values = {"ProductVersion": "14.4", "DeviceName": "Simulated iPhone", "UniqueDeviceID": self.udid}
                if key in values:
                    self.plist_send(sock, {"Request": r, "Key": key, "Value": values[key]})
                else:
                    self.plist_send(sock, {"Request": r, "Key": key or "", "Error": "MissingValue"})
            elif r == "StartSession":
                if self.args.session_error:
                    self.plist_send(sock, {"Request": r, "Error": self.args.session_error})
                else:
                    self.plist_send(
                        sock, {"Request": r, "SessionID": str(uuid.uuid4()).upper(), "EnableSessionSSL": False}
                    )
            elif r == "StartService":
                name = req.get("Service", "")
                if self.args.service_error:
                    self.plist_send(sock, {"Request": r, "Error": self.args.service_error})
                    continue
                with self.lock:
                    port = self.next_port
                    self.next_port += 1
                    self.services[port] = name
                self.plist_send(sock, {"Request": r, "Service": name, "Port": port, "EnableServiceSSL": False})
            elif r == "StopSession":
                self.plist_send(sock, {"Request": r})
            else:
                self.plist_send(sock, {"Request": r, "Error": "InvalidRequest"})

    def house_arrest(self, sock):
        req = self.plist_recv(sock)
        self.trace("house_arrest %s %s" % (req.get("Command"), req.get("Identifier")))
        if self.args.vend_error:
            self.plist_send(sock, {"Error": self.args.vend_error})
            return
        if req.get("Command") != "VendDocuments" or req.get("Identifier") != self.args.app_id:
            self.plist_send(sock, {"Error": "ApplicationLookupFailed"})
            return
        self.plist_send(sock, {"Status": "Complete"})
        if "no-afc" in self.faults:
            self.trace("close after vend")
            return
        Afc(self, sock).serve()


class Afc:
    def __init__(self, sim, sock):
        self.sim = sim
        self.sock = sock
        self.handles = {}
        self.next_handle = 1
        self.paced_bytes = 0
        self.paced_since = None

    def reply(self, num, op, body=b""):
        # Data travels as payload after the header (this_length 40), as a phone sends it: the
        # library reads the part up to this_length in one receive and loops only over the payload.
        this = 40 if op == AFC_DATA else 40 + len(body)
        header = AFC_MAGIC + struct.pack("<QQQQ", 40 + len(body), this, num, op)
        send_one(self.sock, header, body)

    def pace(self, n):
        """Holds file data back to --rate-mbps (MB/s, 10^6 bytes), like a USB link would."""
        rate = self.sim.args.rate_mbps
        if not rate:
            return
        now = time.monotonic()
        if self.paced_since is None:
            self.paced_since = now
        self.paced_bytes += n
        due = self.paced_since + self.paced_bytes / (rate * 1e6)
        if due > now:
            time.sleep(due - now)

    def status(self, num, code):
        self.reply(num, AFC_STATUS, struct.pack("<Q", code))

    def resolve(self, raw):
        """The local path of a device path, or None when it leaves the container."""
        parts = []
        for p in raw.decode("utf-8", "surrogateescape").split("/"):
            if p in ("", "."):
                continue
            if p == "..":
                if not parts:
                    return None, None
                parts.pop()
                continue
            parts.append(p)
        rel = "/".join(parts)
        if self.sim.args.documents_only and not (rel == "Documents" or rel.startswith("Documents/")):
            return rel, None
        return rel, os.path.join(self.sim.root, *parts) if parts else self.sim.root

    def serve(self):
        while True:
            header = recv_exact(self.sock, 40)
            if header[:8] != AFC_MAGIC:
                return
            entire, this, num, op = struct.unpack("<QQQQ", header[8:])
            args = recv_exact(self.sock, entire - 40) if entire > 40 else b""
            self.handle(num, op, args[: this - 40])

    def handle(self, num, op, args):
        if op == AFC_READ_DIR:
            raw = args.split(b"\0", 1)[0]
            self.sim.trace("afc READ_DIR " + raw.decode("utf-8", "replace"))
            rel, path = self.resolve(raw)
            if path is None:
                return self.status(num, E_PERM_DENIED)
            if not os.path.lexists(path):
                return self.status(num, E_NOT_FOUND)
            if not os.path.isdir(path):
                return self.status(num, E_UNKNOWN)
            names = [".", ".."] + sorted(os.listdir(path))
            extra = self.sim.extra_names if rel == self.sim.args.extra_in else []
            body = b"".join(os.fsencode(n) + b"\0" for n in names)
            body += b"".join(n + b"\0" for n in extra)
            return self.reply(num, AFC_DATA, body)
        if op == AFC_GET_FILE_INFO:
            raw = args.split(b"\0", 1)[0]
            self.sim.trace("afc GET_FILE_INFO " + raw.decode("utf-8", "replace"))
            rel, path = self.resolve(raw)
            if path is None:
                return self.status(num, E_PERM_DENIED)
            try:
                st = os.lstat(path)
            except OSError:
                return self.status(num, E_NOT_FOUND)
            if stat.S_ISDIR(st.st_mode):
                fmt = "S_IFDIR"
            elif stat.S_ISREG(st.st_mode):
                fmt = "S_IFREG"
            elif stat.S_ISLNK(st.st_mode):
                fmt = "S_IFLNK"
            else:
                fmt = "S_IFIFO"
            info = [
                ("st_size", str(st.st_size)),
                ("st_blocks", str(st.st_blocks)),
                ("st_nlink", str(st.st_nlink)),
                ("st_ifmt", fmt),
                ("st_mtime", str(st.st_mtime_ns)),
                ("st_birthtime", str(st.st_mtime_ns - self.sim.args.birth_offset_ns)),
            ]
            if fmt == "S_IFLNK":
                info.append(("LinkTarget", os.readlink(path)))
            body = b"".join(k.encode() + b"\0" + v.encode("utf-8", "surrogateescape") + b"\0" for k, v in info)
            return self.reply(num, AFC_DATA, body)
        if op == AFC_FILE_OPEN:
            raw = args[8:].split(b"\0", 1)[0]
            self.sim.trace("afc FILE_OPEN " + raw.decode("utf-8", "replace"))
            rel, path = self.resolve(raw)
            if path is None:
                return self.status(num, E_PERM_DENIED)
            if os.path.isdir(path):
                return self.status(num, E_IS_DIR)
            try:
                f = open(path, "rb", buffering=0)
            except OSError:
                return self.status(num, E_NOT_FOUND)
            h = self.next_handle
            self.next_handle += 1
            self.handles[h] = [f, rel, 0]
            return self.reply(num, AFC_FILE_OPEN_RES, struct.pack("<Q", h))
        if op == AFC_FILE_READ:
            h, length = struct.unpack("<QQ", args[:16])
            entry = self.handles.get(h)
            if entry is None:
                return self.status(num, E_INVALID_ARG)
            f, rel, served = entry
            self.sim.trace("afc FILE_READ " + rel)
            want = min(length, self.sim.args.read_cap) if self.sim.args.read_cap else length
            fault = self.sim.args.fault_file and rel.endswith(self.sim.args.fault_file)
            if fault and served + want > self.sim.args.fault_after:
                want = self.sim.args.fault_after - served
                if want <= 0:
                    if "disconnect-mid-file" in self.sim.faults:
                        self.sim.trace("disconnect in " + rel)
                        raise Disconnect()
                    if "read-error" in self.sim.faults:
                        self.sim.trace("read error in " + rel)
                        return self.status(num, E_READ)
                    want = length
            # The data goes from the file to the socket without passing through Python.
            count = max(0, min(want, os.fstat(f.fileno()).st_size - served))
            entry[2] += count
            self.pace(count)
            header = AFC_MAGIC + struct.pack("<QQQQ", 40 + count, 40, num, AFC_DATA)
            send_one(self.sock, header)
            offset, left = served, count
            while left > 0:
                n = os.sendfile(self.sock.fileno(), f.fileno(), offset, left)
                if n == 0:  # the file shrank meanwhile: keep the frame whole
                    self.sock.sendall(bytes(left))
                    break
                offset += n
                left -= n
            return None
        if op == AFC_FILE_CLOSE:
            (h,) = struct.unpack("<Q", args[:8])
            self.sim.trace("afc FILE_CLOSE")
            entry = self.handles.pop(h, None)
            if entry is None:
                return self.status(num, E_INVALID_ARG)
            entry[0].close()
            return self.status(num, 0)
        self.sim.trace("afc op %d" % op)
        return self.status(num, E_NOT_SUPPORTED)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", required=True, help="folder served as the app's container (holds Documents/)")
    ap.add_argument("--socket", help="UNIX socket path to listen on (default: TCP on 127.0.0.1)")
    ap.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1 (default: a free one)")
    ap.add_argument("--ready-file", required=True, help="gets the USBMUXD_SOCKET_ADDRESS value once listening")
    ap.add_argument("--udid", default="00008101-000A1B2C3D4E5F60")
    ap.add_argument("--app-id", default="com.tessolvanetech.tarskcam")
    ap.add_argument("--lifetime", type=float, default=600.0, help="seconds before the simulator exits by itself")
    ap.add_argument("--trace", help="append one line per request to this file")
    ap.add_argument("--stop-file", help="exit once this file exists (for parents that cannot signal)")
    ap.add_argument(
        "--fault",
        action="append",
        choices=["no-device", "lockdown-refused", "service-refused", "no-afc", "read-error", "disconnect-mid-file"],
    )
    ap.add_argument("--session-error", help="StartSession answers with this Error (e.g. InvalidHostID)")
    ap.add_argument("--service-error", help="StartService answers with this Error (e.g. ServiceProhibited)")
    ap.add_argument("--vend-error", help="VendDocuments answers with this Error (e.g. InstallationLookupFailed)")
    ap.add_argument("--fault-file", help="the read-error / disconnect fault hits the file whose path ends so")
    ap.add_argument("--fault-after", type=int, default=0, help="bytes of --fault-file served before the fault")
    ap.add_argument("--read-cap", type=int, default=0, help="at most this many bytes per read reply")
    ap.add_argument("--rate-mbps", type=float, default=0, help="serve file data at most this fast (MB/s)")
    ap.add_argument("--documents-only", action="store_true", help="deny paths outside /Documents")
    ap.add_argument("--birth-offset-ns", type=int, default=86400 * 10**9, help="st_birthtime = st_mtime - this")
    ap.add_argument("--extra-in", default=None, help="folder (container-relative) whose listing gets --extra-name")
    ap.add_argument("--extra-name", action="append", default=[], help="a raw extra name listed in --extra-in")
    ap.add_argument(
        "--extra-names-file",
        help="more extra names, NUL-terminated bytes (for names a command line may not carry, e.g. through wine)",
    )
    args = ap.parse_args()

    sim = Simulator(args)
    if args.socket:
        if os.path.exists(args.socket):
            os.unlink(args.socket)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(args.socket)
        address = "UNIX:" + args.socket
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", args.port))
        address = "127.0.0.1:%d" % listener.getsockname()[1]
    listener.listen(64)

    parent = os.getppid()
    deadline = time.monotonic() + args.lifetime

    def watchdog():
        while time.monotonic() < deadline and os.getppid() == parent:
            if args.stop_file and os.path.exists(args.stop_file):
                break
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watchdog, daemon=True).start()

    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(address)
    os.replace(tmp, args.ready_file)

    while True:
        conn, _ = listener.accept()
        if not args.socket:
            # Every AFC reply is small: without this each one over TCP waits for the client's
            # delayed ACK (about 40 ms).
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=sim.serve_client, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
