"""qelEnc.slave with network "c1": the c1 test client logs in, enables a
channel and records what its data connection receives (ffmpeg decodes it);
raw protocol clients check the login forms, the replies, sub connections and
the connection table."""
import os
import socket
import struct
import subprocess
import threading
import time
import unittest

import qeltest

PORT = 1234
CLIENT = os.path.join(qeltest.BIN, "qel-c1client")


def header(cmd, ext=0, head=b""):
    return bytes([cmd, 0, 0, 0]) + struct.pack("<I", ext) + head.ljust(24, b"\0")[:24]


def login(user=b"orvel", password=b"807295"):
    return header(0x0A, 0, user.ljust(8, b"\0") + password.ljust(8, b"\0"))


def login_ext(user=b"orvel", password=b"807295"):
    body = (user.ljust(7, b"\0")[:7] + password).ljust(32, b"\0")
    return header(0x0A, len(body)) + body


def video_start(enable, stream=b""):
    """enable/stream: up to 17 bytes each."""
    return header(0x11, 17, enable.ljust(17, b"\0")[:17]) + stream.ljust(17, b"\0")[:17]


def sub_connection(session, kind, channel):
    return header(0xF1, 0, struct.pack("<IBB", session, kind, channel))


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        b = s.recv(n - len(data))
        if not b:
            break
        data += b
    return data


def closed(s):
    """True when the server closes the connection (within the socket's timeout)."""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                return True
    except (socket.timeout, TimeoutError):
        return False
    except ConnectionResetError:
        return True


def beat(s):
    """A heartbeat answered. One receive is one message to the server, so a
    heartbeat sent right after another message may reach it in the same
    receive and go unseen: it is sent again until a reply comes."""
    timeout = s.gettimeout()
    s.settimeout(0.5)
    try:
        for _ in range(20):
            s.sendall(header(0xA1))
            try:
                reply = recv_exact(s, 32)
            except (socket.timeout, TimeoutError):
                continue
            return reply
        raise AssertionError("no heartbeat reply")
    finally:
        s.settimeout(timeout)


def connect(src="127.0.0.1"):
    s = socket.socket()
    s.settimeout(10)
    s.bind((src, 0))
    s.connect(("127.0.0.1", PORT))
    return s


def chunks(data):
    """Checks a received c1 data stream: whole chunks with valid headers, the
    last one possibly cut short by the end of the connection. Gives the
    number of whole chunks."""
    at = n = 0
    while len(data) - at >= 32:
        h = data[at:at + 32]
        body = struct.unpack_from("<I", h, 4)[0]
        assert h[0] == 0xBC and h[3] == 0x58 and body <= 8160, "bad chunk header at %d: %s" % (at, h.hex())
        if len(data) - at < 32 + body:
            break
        at += 32 + body
        n += 1
    return n


class C1Stream(qeltest.E2ETest):
    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)

    def run_encoder(self, credentials=None):
        self.root.write_config({"video_std": "XGA", "video_bit_rate": 2000, "video_frame_rate": 25,
                                "intra_frame_interval": 25, "network": "c1", "ip": "127.0.0.1",
                                "port": 1024, "audio_enable": 1})
        if credentials is not None:
            self.root.write("mnt/apps/configFile/c1login.cfg", credentials)
        enc = self.start("qelEnc.slave")
        qeltest.wait_for(self.listening, 20, what="the c1 server")
        return enc

    @staticmethod
    def listening():
        with open("/proc/net/tcp") as f:
            return any(l.split()[1].endswith(":%04X" % PORT) and l.split()[3] == "0A" for l in f.readlines()[1:])

    def logged_in(self, msg=None):
        s = connect()
        s.sendall(msg or login())
        ack = recv_exact(s, 44)
        self.assertEqual(len(ack), 44)
        return s, ack

    def test_client_records_h264_and_aac_that_decode(self):
        enc = self.run_encoder()
        v, a = self.root.p("sim/c1.h264"), self.root.p("sim/c1.aac")
        r = subprocess.run([CLIENT, "-t", "6", "-v", v, "-a", a], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("session 1", r.stdout)
        for path, fmt, codec in ((v, "h264", "h264"), (a, "aac", "aac")):
            probe = subprocess.run(["ffprobe", "-v", "error", "-f", fmt, "-show_entries", "stream=codec_name",
                                    "-of", "csv=p=0", path], capture_output=True, text=True, timeout=60)
            self.assertEqual(probe.stdout.strip(), codec, probe.stderr)
            dec = subprocess.run(["ffmpeg", "-v", "error", "-f", fmt, "-i", path, "-f", "null", "-"],
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual((dec.returncode, dec.stderr), (0, ""), path)
        pictures = qeltest.decode_gray(v, 1024, 768)
        numbers = [qeltest.frame_number(p, 1024) for p in pictures]
        self.assertGreater(len(numbers), 50)
        self.assertEqual(numbers, sorted(numbers))
        self.assertTrue(enc.alive())

    def test_protocol(self):
        self.run_encoder()
        # {login message, result byte}: both forms, a longer extended user
        # name, a wrong password and a wrong user name.
        cases = [(login(), 0), (login_ext(), 0), (login_ext(user=b"orvelx"), 0),
                 (login(password=b"807296"), 1), (login_ext(password=b"80729"), 1),
                 (login(user=b"orvex"), 1), (login(user=b"orvel1"), 1)]
        for msg, result in cases:
            s, ack = self.logged_in(msg)
            self.assertEqual(ack[0], 0xB0)
            self.assertEqual(ack[3], 0x58)
            self.assertEqual(ack[8], result, msg)
            if result == 0:
                self.assertEqual(ack[10:13], bytes([1, 9, 11]))
                self.assertGreater(struct.unpack_from("<I", ack, 16)[0], 0)
                s.settimeout(1.5)
                self.assertFalse(closed(s))
            else:
                self.assertTrue(closed(s))
            s.close()

        s, ack = self.logged_in()
        s.sendall(header(0xA1))
        hb = recv_exact(s, 32)
        self.assertEqual((hb[0], hb[3], hb[13]), (0xB1, 0x58, 0xFF))
        s.sendall(header(0xA4, 0, b"\x1a"))
        info = recv_exact(s, 282)
        self.assertEqual(info[:9], bytes.fromhex("B4000058F8000000") + b"\x0a")
        self.assertEqual(info[-6:], bytes.fromhex("28E324000000"))
        # Unknown commands and short messages leave the connection open.
        s.sendall(header(0x55))
        self.assertEqual(beat(s)[0], 0xB1)
        s.sendall(b"\x12\0\0")
        self.assertEqual(beat(s)[0], 0xB1)
        session = struct.unpack_from("<I", ack, 16)[0]

        # A data sub connection idles until its channel is enabled.
        d = connect()
        d.sendall(sub_connection(session, 1, 1))
        d.settimeout(1.5)
        self.assertEqual(closed(d), False)
        s.sendall(video_start(b"\x01"))
        d.settimeout(10)
        first = recv_exact(d, 32)
        self.assertEqual((first[0], first[3]), (0xBC, 0x58))
        # The command connection closes: its data connection ends.
        s.close()
        self.assertTrue(closed(d))
        d.close()

        # Sub connections that name no session of theirs are refused:
        # {session, kind, from address}.
        s, ack = self.logged_in()
        session = struct.unpack_from("<I", ack, 16)[0]
        s.sendall(video_start(b"\x01"))
        for sess, kind, src in ((0, 1, "127.0.0.1"), (session + 100, 1, "127.0.0.1"), (session, 3, "127.0.0.1"),
                                (session, 1, "127.0.0.2")):
            d = connect(src)
            d.sendall(sub_connection(sess, kind, 1))
            self.assertTrue(closed(d), (sess, kind, src))
            d.close()
        # A failed login's session is no session either.
        f, ack = self.logged_in(login(password=b"x"))
        self.assertTrue(closed(f))
        d = connect()
        d.sendall(sub_connection(struct.unpack_from("<I", ack, 16)[0] or session + 1, 1, 1))
        self.assertTrue(closed(d))
        d.close()
        # The second stream of channel 1 has no ring here: the data connection ends.
        s.sendall(video_start(b"\x01", b"\x01"))
        d = connect()
        d.sendall(sub_connection(session, 1, 1))
        self.assertTrue(closed(d))
        d.close()
        # A channel byte outside 0..2 ends the command connection.
        s.sendall(video_start(b"\x03"))
        self.assertTrue(closed(s))
        s.close()

        # REQ_VIDEO_START before login changes nothing: the connection stays.
        s = connect()
        s.sendall(video_start(b"\x01"))
        self.assertEqual(beat(s)[0], 0xB1)
        s.close()

    def data_connection(self, rcvbuf=None):
        s, ack = self.logged_in()
        s.sendall(video_start(b"\x01"))
        d = socket.socket()
        if rcvbuf:
            d.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        d.settimeout(10)
        d.connect(("127.0.0.1", PORT))
        d.sendall(sub_connection(struct.unpack_from("<I", ack, 16)[0], 1, 1))
        return s, d

    def test_a_data_connection_that_stops_reading_holds_nobody_and_ends_on_a_chunk(self):
        enc = self.run_encoder()
        cmd1, stalled = self.data_connection(rcvbuf=4096)
        cmd2, live = self.data_connection()
        received = []

        def read_live():
            try:
                while True:
                    b = live.recv(65536)
                    if not b:
                        break
                    received.append(b)
            except OSError:
                pass

        reader = threading.Thread(target=read_live, daemon=True)
        reader.start()
        got = recv_exact(stalled, 20000)
        # The stalled connection's sender blocks, then its send times out and
        # the connection ends; the other connection is served all along.
        enc.wait_output(r"c1 senddataFunc\(\)  send\(\d+\) error=11", 30)
        mark = sum(map(len, received))
        qeltest.wait_for(lambda: sum(map(len, received)) > mark + 100000, 30, what="the other connection to go on")
        while True:
            try:
                b = stalled.recv(65536)
            except ConnectionResetError:
                break
            if not b:
                break
            got += b
        self.assertGreater(chunks(got), 0)
        live.shutdown(socket.SHUT_RDWR)
        reader.join(10)
        self.assertGreater(chunks(b"".join(received)), 10)
        for c in (cmd1, cmd2, stalled, live):
            c.close()

    def test_a_silent_command_connection_ends_and_heartbeats_keep_one_open(self):
        self.run_encoder()
        silent, _ = self.logged_in()
        kept, _ = self.logged_in()
        silent.settimeout(5)

        def silent_closed():
            self.assertEqual(beat(kept)[0], 0xB1)
            return closed(silent)

        # More than 30 receive time-outs and 30 seconds without a heartbeat.
        qeltest.wait_for(silent_closed, 90, interval=0, what="the silent connection to be closed")
        self.assertEqual(beat(kept)[0], 0xB1)
        silent.close()
        kept.close()

    def test_login_settings_replace_the_defaults(self):
        enc = self.run_encoder("user=op\npassword=s3cret\n")
        for msg, result in ((login(), 1), (login(b"op", b"orvel"), 1), (login(b"op", b"s3cret"), 0)):
            s, ack = self.logged_in(msg)
            self.assertEqual(ack[8], result, msg)
            s.close()
        r = subprocess.run([CLIENT, "-t", "2", "-u", "op"], capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, QEL_C1_PASSWORD="s3cret"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("s3cret", enc.output() + enc.errors())

    def test_a_257th_connection_is_closed_and_the_others_are_served(self):
        self.run_encoder()
        conns = [connect() for _ in range(256)]
        # Each is served: a heartbeat gets its reply.
        for s in conns:
            s.sendall(header(0xA1))
        for s in conns:
            self.assertEqual(recv_exact(s, 32)[0], 0xB1)
        extra = connect()
        self.assertTrue(closed(extra))
        extra.close()
        conns[0].close()
        # A place that comes free is taken again (the listener may be in its
        # one-second pause first).
        again = connect()
        again.sendall(header(0xA1))
        self.assertEqual(recv_exact(again, 32)[0], 0xB1)
        again.close()
        for s in conns[1:]:
            s.close()


if __name__ == "__main__":
    unittest.main()
