"""qelEnc.slave publishing RTMP to servers that do not keep to the protocol:
a small server of the test answers each connection of the encoder with the
next case of a table (garbage instead of the handshake, sizes no publisher
takes, chunk stream ids of every form, windows of 0, a close in the middle
of a message, a flood after publishing, ...). For each case the encoder's
memory stays where it was, it says why in one line and connects again;
afterwards a real nginx-rtmp still records a stream that plays. The first
case answers like nginx and checks that the encoder's requests are, byte for
byte, the ones it has always sent."""
import os
import random
import select
import signal
import socket
import struct
import threading
import time

import qeltest
from test_rtmp_publish import KEY, PORT, Nginx, probe, recorded_more_than, recording

URL = "rtmp://127.0.0.1:%d/live/%s" % (PORT, KEY)
# What the encoder sends after the handshake to a server that answers like
# nginx: connect, releaseStream, FCPublish, createStream, publish and its
# chunk size of 640 (as recorded from the publisher on librtmp's own connect).
EXPECTED_REQUESTS = bytes.fromhex(
    "0300000000005a1400000000020007636f6e6e656374003ff00000000000000300036170700200046c697665000474797065"
    "02000a6e6f6e707269766174650005746355726c02001a72746d703a2f2f3132372e302e302e313a313933352f6c69766500"
    "0009430000000000281402000d72656c6561736553747265616d0040000000000000000502000b5365437245744b65793432"
    "430000000000241402000946435075626c6973680040080000000000000502000b5365437245744b65793432430000000000"
    "191402000c63726561746553747265616d004010000000000000050400000000002914010000000200077075626c69736800"
    "40140000000000000502000b5365437245744b657934320200046c69766502000000000004010000000000000280")
RSS_LIMIT_KB = 6 * 1024  # what the encoder may grow by over all the cases


# ---- RTMP as a server writes it ------------------------------------------------

def amf(*values):
    out = b""
    for v in values:
        if v is None:
            out += b"\x05"
        elif isinstance(v, bool):
            out += b"\x01" + bytes([v])
        elif isinstance(v, (int, float)):
            out += b"\x00" + struct.pack(">d", v)
        elif isinstance(v, str):
            out += b"\x02" + struct.pack(">H", len(v)) + v.encode()
        elif isinstance(v, dict):
            out += b"\x03" + b"".join(struct.pack(">H", len(k)) + k.encode() + amf(x) for k, x in v.items())
            out += b"\x00\x00\x09"
        else:
            raise TypeError(v)
    return out


def basic(fmt, csid):
    """The basic header in the form the id needs (1, 2 or 3 bytes)."""
    if csid < 64:
        return bytes([fmt << 6 | csid])
    if csid < 320:
        return bytes([fmt << 6, csid - 64])
    return bytes([fmt << 6 | 1, (csid - 64) & 255, (csid - 64) >> 8])


def message(type_, body, csid=2, sid=0, ts=0, chunk=128, length=None):
    """One message: a full header, then a continuation chunk every `chunk`
    bytes (length: the length the header announces)."""
    n = len(body) if length is None else length
    out = basic(0, csid) + ts.to_bytes(3, "big") + n.to_bytes(3, "big") + bytes([type_]) + sid.to_bytes(4, "little")
    for i in range(0, len(body), chunk):
        out += (basic(3, csid) if i else b"") + body[i:i + chunk]
    return out


def command(name, txn, *args, csid=3, sid=0, chunk=128):
    return message(20, amf(name, float(txn), *args), csid, sid, chunk=chunk)


def control(type_, value, extra=b""):
    return message(type_, struct.pack(">I", value) + extra)


def ping(ts):
    return message(4, struct.pack(">HI", 6, ts))


STATUS_OK = {"level": "status", "code": "NetConnection.Connect.Success", "description": "Connection succeeded.",
             "objectEncoding": 0.0}


def connect_result(txn, csid=3, chunk=128):
    return command("_result", txn, {"fmsVer": "FMS/3,0,1,123", "capabilities": 31.0}, STATUS_OK, csid=csid,
                   chunk=chunk)


def on_status(code, level="status", csid=5, chunk=128):
    return command("onStatus", 0, None, {"level": level, "code": code, "description": code}, csid=csid, sid=1,
                   chunk=chunk)


class Conn:
    """The server's side of one connection of the encoder."""

    def __init__(self, sock):
        self.s = sock
        self.s.settimeout(10)
        self.buf = b""
        self.handshaken = False
        self.after_handshake = b""  # what the encoder sent after C2
        self.chunk = 128
        self.prev = {}
        self.partial = {}

    def send(self, data):
        self.s.sendall(data)

    def take(self, n):
        while len(self.buf) < n:
            d = self.s.recv(65536)
            if not d:
                raise EOFError("the encoder closed the connection")
            self.buf += d
            if self.handshaken:
                self.after_handshake += d
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def handshake(self):
        c0c1 = self.take(1537)
        s1 = bytes(8) + random.Random(7).randbytes(1528)
        self.send(b"\x03" + s1 + c0c1[1:])
        self.take(1536)
        self.handshaken = True
        self.after_handshake = self.buf

    def message(self):
        """The encoder's next whole message: (type, body)."""
        while True:
            b = self.take(1)[0]
            fmt, csid = b >> 6, b & 63
            if csid == 0:
                csid = 64 + self.take(1)[0]
            elif csid == 1:
                x = self.take(2)
                csid = 64 + x[0] + 256 * x[1]
            h = dict(self.prev.get(csid, {}))
            if fmt < 3:
                f = self.take({0: 11, 1: 7, 2: 3}[fmt])
                h["ext"] = f[:3] == b"\xff\xff\xff"
                if fmt < 2:
                    h["len"], h["type"] = int.from_bytes(f[3:6], "big"), f[6]
            if h.get("ext"):
                self.take(4)
            self.prev[csid] = h
            have = self.partial.pop(csid, b"")
            have += self.take(min(self.chunk, h["len"] - len(have)))
            if len(have) < h["len"]:
                self.partial[csid] = have
                continue
            if h["type"] == 1:
                self.chunk = struct.unpack(">I", have[:4])[0]
            return h["type"], have

    def command(self, name):
        """Reads up to the encoder's command `name`; gives its transaction number."""
        while True:
            t, body = self.message()
            if t == 20 and body[3:3 + body[2]] == name.encode():
                return struct.unpack(">d", body[4 + body[2]:12 + body[2]])[0]

    def publish(self, csids=(3, 3, 5), chunk=128, before=b""):
        """Answers like nginx up to NetStream.Publish.Start (the answers on
        the chunk streams csids, `before` ahead of the connect answer)."""
        self.handshake()
        txn = self.command("connect")
        self.send(control(5, 5000000) + control(6, 5000000, b"\x02") + before
                  + (control(1, chunk) if chunk != 128 else b"") + connect_result(txn, csids[0], chunk))
        txn = self.command("createStream")
        self.send(command("_result", txn, None, 1.0, csid=csids[1], chunk=chunk))
        self.command("publish")
        self.send(on_status("NetStream.Publish.Start", csid=csids[2], chunk=chunk))

    def hold(self, talk=None, close_after=None):
        """Reads (and drops) what the encoder sends until it closes the
        connection. talk(): what to send meanwhile, as fast as the encoder
        takes it, until it gives None; then (or close_after seconds from now)
        the server ends its side."""
        end = time.monotonic() + 30
        close_at = None if close_after is None else time.monotonic() + close_after
        self.s.setblocking(False)
        pending = b""
        try:
            while time.monotonic() < end:
                if close_at is not None and time.monotonic() >= close_at:
                    close_at = None
                    self.s.shutdown(socket.SHUT_WR)
                r, w, _ = select.select([self.s], [self.s] if talk else [], [], 0.05)
                if r:
                    try:
                        if not self.s.recv(65536):
                            return
                    except BlockingIOError:
                        pass
                if w:
                    pending = pending or talk()
                    if pending is None:
                        talk = None
                        self.s.shutdown(socket.SHUT_WR)
                        continue
                    try:
                        pending = pending[self.s.send(pending):]
                    except BlockingIOError:
                        pass
        except OSError:
            pass  # the encoder dropped the connection
        finally:
            self.s.close()


# ---- the cases -------------------------------------------------------------------

def talk_for(seconds, make):
    """A talk() that sends make() for a while."""
    end = time.monotonic() + seconds
    return lambda: make() if time.monotonic() < end else None


def well_behaved(c, result):
    c.publish()
    c.message()  # the chunk size that follows publishing
    result["requests"] = c.after_handshake[:len(EXPECTED_REQUESTS)]
    c.hold(close_after=0.5)


def http_answer(c, result):
    c.take(1537)
    c.send(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
    c.hold()


def garbage(c, result):
    c.take(1537)
    rnd = random.Random(3)
    c.send(b"\x03")
    c.hold(lambda: rnd.randbytes(65536))


def closes_in_handshake(c, result):
    c.take(1537)
    c.send(b"\x03" + bytes(700))
    c.hold(close_after=0)


def after_connect(data, talk=None, close_after=None):
    """The handshake and the connect command, then data (and talk())."""
    def case(c, result):
        c.handshake()
        c.command("connect")
        c.send(data)
        c.hold(talk, close_after)
    return case


def begun_on_chunk_streams(length):
    """Messages of `length` bytes begun, and never ended, on chunk stream
    ids of each of the three header forms."""
    ids = [3, 63, 64, 319, 320, 65599] + list(range(1000, 1100))
    return b"".join(message(20, bytes(128), csid=i, length=length) for i in ids)


def nested(depth):
    """A connect result whose first argument holds objects `depth` deep."""
    body = amf("_result", 1.0) + b"\x03" + b"\x00\x01a\x03" * depth + b"\x00\x01a\x05" + b"\x00\x00\x09" * (depth + 1)
    return message(20, body, csid=3)


def no_stream_id(c, result):
    c.handshake()
    c.send(connect_result(c.command("connect")))
    c.send(command("_result", c.command("createStream"), None, "one"))
    c.hold()


def publish_refused(c, result):
    c.handshake()
    c.send(connect_result(c.command("connect")))
    c.send(command("_result", c.command("createStream"), None, 1.0))
    c.command("publish")
    c.send(on_status("NetStream.Publish.BadName", "error"))
    c.hold()


def valid_session_then_flood(c, result):
    # Answers on chunk stream ids of the 2- and 3-byte forms, in chunks of
    # 64 KiB, after windows of 0xffffffff; then a flood of what a server may
    # send while a stream is published, while the encoder goes on publishing.
    big = 65536
    c.publish(csids=(64, 320, 65599), chunk=big, before=control(5, 0xFFFFFFFF) + control(6, 0xFFFFFFFF, b"\x01"))
    rnd = random.Random(5)
    said = (on_status("NetStream.Publish.Idle", csid=65599, chunk=big)
            + command("onStatus", 0, None, {"code": "x" * 60000}, csid=8, chunk=big)
            + message(18, amf("onMetaData", {}), csid=7) + control(5, 0xFFFFFFFF))

    def flood():
        return (ping(rnd.getrandbits(32)) + control(3, rnd.getrandbits(32)) + said
                + message(8, rnd.randbytes(500), csid=6, sid=1, chunk=big)) * 8

    c.hold(talk_for(2.0, flood))


def garbage_after_publish(c, result):
    c.publish()
    rnd = random.Random(9)
    c.hold(lambda: rnd.randbytes(65536))


# name, what the server does, the one line the encoder gives for it
CASES = [
    ("answers like nginx", well_behaved, r"rtmp_link_poll, the server closed the connection"),
    ("an HTTP answer instead of RTMP", http_answer, r"not an RTMP server, dropped: its handshake begins with 0x48"),
    ("random bytes after a good S0", garbage, r"not an RTMP server, dropped: "),
    ("a close in the handshake", closes_in_handshake, r"the server closed the connection during the handshake"),
    ("no answer to connect", after_connect(b""), r"no answer from the server to connect within 2 s"),
    ("pings instead of an answer", after_connect(b"", lambda: ping(1)),
     r"no answer from the server to connect within 2 s"),
    ("a message of 16 MB", after_connect(message(20, bytes(1000), csid=3, length=0xFFFFFF), lambda: bytes(65536)),
     r"a message of 16777215 bytes"),
    ("chunk size 0", after_connect(control(1, 0)), r"a chunk size of 0"),
    ("chunk size 0x80000000", after_connect(control(1, 0x80000000)), r"a chunk size of 2147483648"),
    ("chunk size 0x7fffffff, then 16 MB in one chunk",
     after_connect(control(1, 0x7FFFFFFF) + message(20, bytes(60000), csid=3, chunk=1 << 30, length=0xFFFFFF)),
     r"a message of 16777215 bytes"),
    ("messages begun on many chunk streams of every id form", after_connect(begun_on_chunk_streams(200)),
     r"more than 32 chunk streams \(id 1026\)"),
    ("long messages begun on chunk streams", after_connect(begun_on_chunk_streams(60000)),
     r"more than 262144 bytes in messages begun on 5 chunk streams"),
    ("a chunk stream that begins without a full header", after_connect(basic(1, 9) + bytes(7)),
     r"chunk stream 9 begins without a full header"),
    ("a new message in the middle of one",
     after_connect(message(20, bytes(200), csid=3)[:140] + message(20, bytes(10), csid=3)),
     r"chunk stream 3 begins a message after 128 of the 200 bytes"),
    ("a message type RTMP does not have", after_connect(message(7, bytes(10))), r"a message of type 7"),
    ("window acknowledgement size 0", after_connect(control(5, 0)), r"an acknowledgement window of 0 bytes"),
    ("peer bandwidth 0", after_connect(control(6, 0, b"\x02")), r"a peer bandwidth of 0 bytes"),
    ("a close in the middle of a message", after_connect(message(20, bytes(5000), csid=3)[:300], close_after=0),
     r"the server closed the connection during connect"),
    ("objects nested 3000 deep", after_connect(nested(3000)), r"AMF0 objects nested too deep"),
    ("createStream answered without a stream id", no_stream_id, r"createStream gave no usable stream id"),
    ("publishing refused", publish_refused, r"the server refused publish: NetStream.Publish.BadName"),
    ("a good session on chunk stream ids of every form, then a flood", valid_session_then_flood,
     r"rtmp_link_poll, the server closed the connection"),
    ("garbage after publishing", garbage_after_publish, r"rtmp_link_poll, not an RTMP server, dropped: "),
]


class HostileServer:
    """Listens on the RTMP port and answers the n-th connection with the n-th
    case; notes, for each, how much the encoder had logged when it came."""

    def __init__(self, cases, log_size):
        self.cases = cases
        self.log_size = log_size
        self.accepted = []  # the encoder's log size at each connection
        self.results = [dict() for _ in cases]
        self.errors = []
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", PORT))
        self.ls.listen(4)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                s, _ = self.ls.accept()
            except OSError:
                return
            n = len(self.accepted)
            self.accepted.append(self.log_size())
            if n >= len(self.cases):
                s.close()
                continue
            threading.Thread(target=self.run, args=(n, s), daemon=True).start()

    def run(self, n, s):
        try:
            self.cases[n][1](Conn(s), self.results[n])
        except (OSError, EOFError):
            pass  # the encoder dropped the connection while the case still talked
        except Exception as e:  # a fault of the case itself
            self.errors.append("%s: %r" % (self.cases[n][0], e))
        finally:
            s.close()

    def stop(self):
        self.ls.close()


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RtmpHostileServers(qeltest.E2ETest):
    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)

    def test_each_case_is_dropped_with_one_line_then_nginx_still_records(self):
        self.root.write_config({"video_std": "XGA", "video_bit_rate": 2000, "video_frame_rate": 25,
                                "intra_frame_interval": 25, "network": "rtmp", "url": URL, "audio_enable": 1})
        enc = self.start("qelEnc.slave")
        srv = HostileServer(CASES, lambda: os.path.getsize(enc.err_path))
        self.addCleanup(srv.stop)
        peak = [0]

        def reached(n):
            peak[0] = max(peak[0], vm_rss_kb(enc.p.pid))
            return len(srv.accepted) >= n

        base = 0
        for i, (name, _, line) in enumerate(CASES):
            with self.subTest(name):
                # The case, and the encoder connecting again after it.
                qeltest.wait_for(lambda: reached(i + 2), 30, what="the encoder to connect again after: " + name)
                said = enc.errors()[srv.accepted[i]:srv.accepted[i + 1]]
                lines = [x for x in said.splitlines() if x.startswith("ERROR: ")]
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], line)
                self.assertNotIn(KEY, said)
                if i == 0:
                    # The memory of the encoder that has published to a
                    # good server: what the hostile ones are measured by.
                    base = peak[0] = vm_rss_kb(enc.p.pid)
                self.assertLessEqual(peak[0] - base, RSS_LIMIT_KB, "VmRSS grew from %d to %d kB" % (base, peak[0]))
        self.assertEqual(srv.errors, [])
        self.assertEqual(srv.results[0].get("requests", b"").hex(), EXPECTED_REQUESTS.hex())

        # A real server on the same address records a stream that plays.
        srv.stop()
        rec = self.root.p("sim/rec")
        nginx = Nginx(rec)
        self.addCleanup(nginx.stop)
        qeltest.wait_for(lambda: recorded_more_than(rec, 100000), 40, what="nginx to record the stream")
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)
        nginx.stop()
        streams = probe(recording(rec))
        self.assertEqual(streams.get("video", {}).get("codec_name"), "h264", streams)
        self.assertEqual(streams.get("audio", {}).get("codec_name"), "aac", streams)
