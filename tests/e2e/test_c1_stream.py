"""qelEnc.slave with network "c1": the c1 test client logs in, enables a
channel and records what its data connection receives (ffmpeg decodes it);
raw protocol clients check the login forms, the replies, sub connections,
the session ids, the login time, the connection table and data connections
that never read."""
import os
import re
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


def tcp_state(s):
    """The kernel's TCP state of a client socket, read without touching its
    data: 1 established, 7 closed (the server reset it)."""
    return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


def session_of(ack):
    return struct.unpack_from("<I", ack, 16)[0]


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


def keep_talking(peers, messages):
    """Sends each connection still open its message (None: nothing), reads
    what came back and forgets it once the server has closed it. Gives the
    names of those still open."""
    for name, s in list(peers.items()):
        s.setblocking(False)
        try:
            if messages[name]:
                s.sendall(messages[name])
            while True:
                if not s.recv(65536):
                    del peers[name]
                    break
        except BlockingIOError:
            pass
        except (BrokenPipeError, ConnectionResetError):
            del peers[name]
    return list(peers)


class C1Stream(qeltest.E2ETest):
    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)

    def run_encoder(self, credentials=None, env=None):
        self.root.write_config({"video_std": "XGA", "video_bit_rate": 2000, "video_frame_rate": 25,
                                "intra_frame_interval": 25, "network": "c1", "ip": "127.0.0.1",
                                "port": 1024, "audio_enable": 1})
        if credentials is not None:
            self.root.write("mnt/apps/configFile/c1login.cfg", credentials)
        enc = self.start("qelEnc.slave", env=env)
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
        self.assertNotEqual(int(re.search(r"session (\d+)", r.stdout).group(1)), 0)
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
        for sess, kind, src in ((0, 1, "127.0.0.1"), (session ^ 0x100, 1, "127.0.0.1"), (session, 3, "127.0.0.1"),
                                (session, 1, "127.0.0.2")):
            d = connect(src)
            d.sendall(sub_connection(sess, kind, 1))
            self.assertTrue(closed(d), (sess, kind, src))
            d.close()
        # A failed login's session is no session either.
        f, ack = self.logged_in(login(password=b"x"))
        self.assertTrue(closed(f))
        d = connect()
        d.sendall(sub_connection(session_of(ack) or session ^ 1, 1, 1))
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

    def test_data_connections_that_never_read_are_dropped_and_a_slow_reader_stays(self):
        enc = self.run_encoder(env={"QEL_STREAM_STALL_TIMEOUT": "3"})
        # A slow reader and seven data connections that never read hold the
        # ring's eight readers.
        cmd, slow = self.data_connection(rcvbuf=16384)
        received = bytearray()
        stop = threading.Event()

        def read_slowly():
            try:
                while not stop.is_set():
                    b = slow.recv(16384)
                    if not b:
                        break
                    received.extend(b)
                    time.sleep(0.3)
            except OSError:
                pass

        reader = threading.Thread(target=read_slowly, daemon=True)
        reader.start()
        idle = [self.data_connection(rcvbuf=4096) for _ in range(7)]
        # Once they have taken nothing for the stall time the server resets them.
        qeltest.wait_for(lambda: all(tcp_state(d) == 7 for _, d in idle), 60, interval=0.2,
                         what="the data connections that never read to be dropped")
        # Their places are free: a new viewer records the stream.
        r = subprocess.run([CLIENT, "-t", "3"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"chunks=[1-9]")
        # The slow reader has kept its place and reads on, whole chunks.
        mark = len(received)
        qeltest.wait_for(lambda: len(received) > mark + 100000, 60, what="the slow reader to read on")
        self.assertEqual(tcp_state(slow), 1)
        stop.set()
        slow.shutdown(socket.SHUT_RDWR)
        reader.join(10)
        self.assertGreater(chunks(bytes(received)), 10)
        for c, d in idle + [(cmd, slow)]:
            c.close()
            d.close()
        self.assertTrue(enc.alive())

    def test_session_ids_are_random_and_a_guessed_one_is_refused(self):
        self.run_encoder()
        sessions = [self.logged_in() for _ in range(40)]
        ids = [session_of(ack) for _, ack in sessions]
        self.assertNotIn(0, ids)
        self.assertEqual(len(set(ids)), len(ids))
        # Not counting up, and spread over the 32 bits.
        self.assertFalse(any(b - a == 1 for a, b in zip(ids, ids[1:])), ids)
        self.assertGreater(max(ids) - min(ids), 1 << 28, ids)
        for s, _ in sessions[:10]:
            s.close()
        live, ack = sessions[-1]
        live.sendall(video_start(b"\x01"))
        # A client that never logged in, from the same address, guesses:
        # small numbers, the neighbours of live sessions, sessions that ended.
        guesses = [1, 2, 3, 4, 5] + [(i + d) & 0xFFFFFFFF for i in ids[-5:] for d in (-1, 1)] + ids[:10]
        for g in guesses:
            d = connect()
            d.sendall(sub_connection(g, 1, 1))
            self.assertTrue(closed(d), g)
            d.close()
        # The session's own id is served.
        d = connect()
        d.sendall(sub_connection(session_of(ack), 1, 1))
        first = recv_exact(d, 32)
        self.assertEqual((first[0], first[3]), (0xBC, 0x58))
        d.close()
        for s, _ in sessions[10:]:
            s.close()

    def test_a_connection_that_has_not_logged_in_within_the_login_time_is_closed(self):
        self.run_encoder(env={"QEL_C1_LOGIN_TIMEOUT": "5"})
        # Those that keep their places, opened first: a logged-in command
        # connection (one that sent a heartbeat before logging in), and a
        # data and an other sub connection of its session.
        cmd = connect()
        self.assertEqual(beat(cmd)[0], 0xB1)
        cmd.sendall(login())
        ack = recv_exact(cmd, 44)
        self.assertEqual(ack[8], 0)
        data, other = connect(), connect()
        data.sendall(sub_connection(session_of(ack), 1, 1))  # its channel is off: it idles
        other.sendall(sub_connection(session_of(ack), 2, 0))
        # {name: what it sends, again and again (None: nothing)}: each is
        # closed once the login time has passed.
        cases = {"silent": None, "heartbeats": header(0xA1), "system info": header(0xA4, 0, b"\x1a"),
                 "channel choice": video_start(b"\x01"), "unknown command": header(0x55),
                 "short message": b"\x0a\0\0"}
        every = {name: connect() for name in cases}
        peers = dict(every)
        qeltest.wait_for(lambda: not keep_talking(peers, cases), 60, interval=0.2,
                         what="the connections that never logged in to be closed")
        self.assertEqual(beat(cmd)[0], 0xB1)
        for s in (data, other):
            s.settimeout(1)
            self.assertFalse(closed(s))
        for s in [cmd, data, other] + list(every.values()):
            s.close()

    def test_256_connections_that_never_log_in_lose_their_places_to_a_real_client(self):
        self.run_encoder()  # the login time of 10 s
        every = [connect() for _ in range(256)]
        peers = dict(enumerate(every))
        beats = {i: header(0xA1) for i in peers}
        qeltest.wait_for(lambda: not keep_talking(peers, beats), 90, interval=1,
                         what="the 256 connections that only send heartbeats to be closed")
        r = subprocess.run([CLIENT, "-t", "3"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"chunks=[1-9]")
        for s in every:
            s.close()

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
        self.run_encoder(env={"QEL_C1_LOGIN_TIMEOUT": "3600"})  # none of them logs in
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
