"""The control port TCP 4010 of qelEnc.master, driven with qelctl the way a
configuration tool drives it, with the real encoder as the supervisor's
child streaming MPEG-TS over UDP to loopback: a live bit-rate change that
ffprobe measures without a new encoder, a picture-size change that brings a
new encoder at the new size, an encode size of 0x0 that brings the input's
own size back, a new UDP destination that moves the stream,
requests one byte short of their minimum that change nothing, and the
extra stream settings read back."""
import os
import socket
import struct
import threading
import time
import unittest

import qeltest

PORT = 5190
PORT2 = 5191
CONFIG = {"video_std": "XGA", "video_bit_rate": 1000, "video_frame_rate": 25, "intra_frame_interval": 25,
          "network": "udp", "ip": "127.0.0.1", "port": PORT, "audio_compress": 0}
SYSTEM2 = "mnt/apps/configFile/qelcfgEnc.system2"


children = qeltest.children
cmdline = qeltest.cmdline


class Receiver:
    """A UDP socket on loopback that keeps every datagram with the time it
    arrived, in a thread of its own."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.2)
        self.got = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                d = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.got.append((time.monotonic(), d))

    def count(self):
        with self.lock:
            return len(self.got)

    def since(self, index):
        with self.lock:
            return [d for _, d in self.got[index:]]

    def close(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


def probe(test, data, entries, what="stream"):
    """ffprobe's csv lines of the video stream of transport-stream bytes."""
    path = os.path.join(test.root.path, "sim", "rec.ts")
    with open(path, "wb") as f:
        f.write(data)
    r = qeltest.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of", "csv=p=0",
                     path])
    test.assertEqual(r.returncode, 0, r.stderr)
    return [line.strip().strip(",").split(",") for line in r.stdout.splitlines() if line.strip()]


def video_kbps(test, data):
    """The video bit rate of a recording: the bytes of its packets over the
    span of their time stamps."""
    pk = [(float(t), int(s)) for t, s in probe(test, data, "packet=pts_time,size") if t != "N/A"]
    test.assertGreater(len(pk), 20)
    pk.sort()
    span = pk[-1][0] - pk[0][0]
    return sum(s for _, s in pk[:-1]) * 8 / span / 1000


class Control(qeltest.E2ETest):
    config = CONFIG

    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)
        self.appdir = self.root.app_dir()

    def start_master(self):
        p = qeltest.Proc(self.root, "qelEnc.master", cwd=self.appdir)
        self.procs.append(p)
        return p

    def receiver(self, port):
        rx = Receiver(port)
        self.addCleanup(rx.close)
        return rx

    def encoder(self, master, other_than=None, timeout=30):
        return qeltest.encoder_child(master, other_than, timeout)

    def ctl(self, *args):
        return qeltest.qelctl(self, *args)

    @staticmethod
    def record_for(rx, seconds):
        """What arrives in a window of the given length (a measurement, not
        a wait for a state)."""
        start = rx.count()
        time.sleep(seconds)
        return b"".join(rx.since(start))

    @staticmethod
    def record(rx, n_datagrams, timeout=30):
        start = rx.count()
        qeltest.wait_for(lambda: rx.count() - start >= n_datagrams, timeout, what="%d datagrams" % n_datagrams)
        return b"".join(rx.since(start))

    def test_a_live_bit_rate_change_keeps_the_encoder(self):
        # A picture with moving detail, so that the stream fills the rate it
        # is given (the test pattern needs far less than either rate).
        clip = self.root.p("sim/busy.y4m")
        r = qeltest.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                         "testsrc2=size=1024x768:rate=25,noise=alls=30:allf=t", "-frames:v", "25", "-pix_fmt",
                         "yuv420p", "-y", clip])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.root.set_input(source="file:" + clip)
        rx = self.receiver(PORT)
        master = self.start_master()
        self.record(rx, 100)
        pid = self.encoder(master)
        before = video_kbps(self, self.record_for(rx, 5))
        self.ctl("video", "kbps=200", "fps=25", "idr=25")
        master.wait_output(r"write to slave thread video success")
        master.wait_output(r"video_dynamicparams: bitrate 200, fps 25, idrinterval 25", 20)
        # The rate control settles within a second; the window after it.
        self.record_for(rx, 1)
        after = video_kbps(self, self.record_for(rx, 5))
        print("\nvideo bit rate before %.0f kbit/s, after %.0f kbit/s" % (before, after))
        self.assertLess(after, before * 0.6)
        self.assertIn("video_bit_rate=200\n", self.root.read(SYSTEM2))
        # Several quiet accept periods later: the same encoder.
        master.wait_output(r"main: thread after save_params2\(\)")
        self.record_for(rx, 3)
        self.assertEqual(self.encoder(master), pid)
        self.assertNotIn("master: restart child: settings changed", master.output())

    def test_a_picture_size_change_restarts_the_encoder_once(self):
        rx = self.receiver(PORT)
        master = self.start_master()
        self.record(rx, 100)
        old = self.encoder(master)
        self.assertEqual(probe(self, self.record(rx, 400), "stream=width,height")[0], ["1024", "768"])
        # Two requests in a row (the second straight from a socket, so that
        # nothing stands between them): one restart, after the last one.
        self.ctl("video", "kbps=1000", "fps=25", "idr=25", "width=640", "height=480")
        with socket.create_connection(("127.0.0.1", 4010), timeout=10) as c:
            c.sendall(b"qel\xee" + struct.pack("<IHH4x", 12, 0, 30))
            self.assertEqual(c.recv(16), b"")
        new = self.encoder(master, other_than=old)
        argv = cmdline(new)
        self.assertEqual(argv[argv.index(b"-w") + 1:argv.index(b"-w") + 2], [b"640"])
        self.assertEqual(argv[argv.index(b"-h") + 1:argv.index(b"-h") + 2], [b"480"])
        self.assertEqual(argv[argv.index(b"-l") + 1:argv.index(b"-l") + 2], [b"30"])
        master.wait_output(r"master: child restarted, pid %d" % new, 20)
        self.assertEqual(master.output().count("master: restart child: settings changed"), 1)
        mark = rx.count()
        qeltest.wait_for(lambda: any(d[0] == 0x47 for d in rx.since(mark)), 30, what="the stream back")
        self.assertEqual(probe(self, self.record(rx, 400), "stream=width,height")[0], ["640", "480"])

    def test_encode_size_0x0_is_the_input_size_again(self):
        rx = self.receiver(PORT)
        master = self.start_master()
        self.record(rx, 50)
        old = self.encoder(master)
        base = ["kbps=1000", "fps=25", "idr=25"]

        def saves():
            return master.output().count("main: thread after save_params2")

        def size_request(w, h, kept=False):
            n = saves()
            args = ["video", "width=%d" % w, "height=%d" % h] + base
            if kept:
                # qelctl says that the board kept its size, and fails; a
                # negative size it does not send at all.
                r = qeltest.run([os.path.join(qeltest.BIN, "qelctl")] + args)
                if w < 0:
                    self.assertEqual(r.returncode, 2, (r.stdout, r.stderr))
                    self.assertIn("out of range", r.stderr)
                else:
                    self.assertEqual(r.returncode, 1, (r.stdout, r.stderr))
                    self.assertIn("the board kept", r.stderr)
            else:
                self.ctl(*args)
            if not kept or w >= 0:
                qeltest.wait_for(lambda: saves() > n, 10, what="the save of %dx%d" % (w, h))
            saved = dict(line.split("=", 1) for line in self.root.read(SYSTEM2).splitlines() if "=" in line)
            return saved["image_width"], saved["image_height"]

        self.assertEqual(size_request(640, 480), ("640", "480"))
        mid = self.encoder(master, other_than=old)
        # Sizes the encoder cannot take keep the old one (and so the encoder).
        for w, h in ((0, 480), (640, 0), (-16, -16), (1936, 1200), (1920, 1216)):
            self.assertEqual(size_request(w, h, kept=True), ("640", "480"), (w, h))
        # 0x0: back to the input's own size, which the new encoder streams.
        self.assertEqual(size_request(0, 0), ("0", "0"))
        new = self.encoder(master, other_than=mid)
        argv = cmdline(new)
        self.assertEqual(argv[argv.index(b"-w") + 1:argv.index(b"-h") + 2], [b"0", b"-h", b"0"])
        master.wait_output(r"master: child restarted, pid %d" % new, 20)
        self.assertEqual(master.output().count("master: restart child: settings changed"), 2)
        self.assertEqual(qeltest.qelctl(self, "get-status").count("width=0\nheight=0\n"), 1)
        mark = rx.count()
        qeltest.wait_for(lambda: any(d[0] == 0x47 for d in rx.since(mark)), 30, what="the stream back")
        self.assertEqual(probe(self, self.record(rx, 400), "stream=width,height")[0], ["1024", "768"])

    def test_a_new_udp_destination_moves_the_stream(self):
        rx1 = self.receiver(PORT)
        rx2 = self.receiver(PORT2)
        master = self.start_master()
        self.record(rx1, 100)
        old = self.encoder(master)
        self.ctl("network", "ip=127.0.0.1", "port=%d" % PORT2, "type=1")
        # The running encoder moves at once, then the restart makes it last.
        master.wait_output(r"dynamic_params.port = %d" % PORT2)
        self.record(rx2, 50)
        new = self.encoder(master, other_than=old)
        master.wait_output(r"master: child restarted, pid %d" % new, 20)
        self.assertIn("port=%d\n" % PORT2, self.root.read(SYSTEM2))
        mark = rx1.count()
        data = self.record(rx2, 300)
        self.assertEqual(data[0], 0x47)
        self.assertEqual(probe(self, data, "stream=codec_name")[0], ["h264"])
        self.assertEqual(rx1.count(), mark, "the old destination still receives")

    def test_requests_one_byte_short_change_nothing(self):
        rx = self.receiver(PORT)
        master = self.start_master()
        self.record(rx, 50)
        pid = self.encoder(master)
        saved = self.root.read(SYSTEM2)
        cases = [
            ("video", 32, ["kbps=300", "width=640", "height=480"], "QEL_RQ_CH0_VIDEOSETTING"),
            ("dynamic", 40, ["kbps=300"], "QEL_RQ_SETDYNAMICPARAM"),
            ("audio", 20, ["kbps=64", "hz=32000"], "QEL_RQ_CH0_AUDIOSETTING"),
            ("advconfig", 80, ["ethernet=1"], None),
            ("bdinfo", 92, ["ip=10.1.2.3", "mask=255.255.255.0", "gw=10.1.2.1"], "QEL_RQ_SETBDINFO"),
            ("network", 32, ["ip=127.0.0.1", "port=%d" % PORT2], "QEL_RQ_SETNETWORK"),
            ("peripheral", 20, ["type=3", "width=1280", "height=1024"], "QEL_RQ_SETPERIPHERAL"),
            ("lum", 16, ["lum=50"], "QEL_RQ_SETVIDEOQUALITY"),
            ("volume", 12, ["volume=100"], "QEL_RQ_SETAUDIOVOLUME"),
            ("userparams", 20, ["iframe=10"], "QEL_RQ_SETUSERPARAMS"),
            ("video-disable", 4, [], None),
        ]
        for cmd, minimum, args, name in cases:
            self.ctl("-n", str(minimum - 1), cmd, *args)
            if name:
                master.wait_output(r"bad message, just drop %s:!" % name, stream="err")
            elif minimum == 80:
                master.wait_output(r"<w>master:recv_len error, len=75, 76")
            else:
                master.wait_output(r"bad message, just drop!", stream="err")
        out = master.output()
        self.assertNotIn("main: thread after save_params2", out)
        self.assertNotIn("main: thread after net_modify", out)
        self.assertEqual(self.root.read(SYSTEM2), saved)
        self.assertNotIn("dynamic_params", out)
        # The settings in memory did not move either: a saving request at its
        # minimum writes them as they were, plus its own change.
        self.ctl("lum", "lum=50")
        master.wait_output(r"main: thread after save_params2")
        now = dict(line.split("=", 1) for line in self.root.read(SYSTEM2).splitlines() if "=" in line)
        for key, value in (("video_std", "XGA"), ("video_bit_rate", "1000"), ("image_width", "0"),
                           ("image_height", "0"), ("video_compress", "1"), ("audio_samplerate", "44100"),
                           ("audio_bit_rate", "128"), ("ip", "127.0.0.1"), ("port", str(PORT)), ("ethernet", "0"),
                           ("volume", "80"), ("lum", "50")):
            self.assertEqual(now.get(key), value, key)
        self.assertEqual(self.encoder(master), pid)

    def test_extra_stream_settings_round_trip(self):
        master = self.start_master()
        self.encoder(master)
        self.ctl("network", "type=6", "url=rtmp://127.0.0.1/live/streamkey9", "account=op", "password=pw-secret-7",
                 "exttype=3")
        out = self.ctl("get-netext")
        self.assertEqual(out, "size=200\nexttype=3\nurl=rtmp://127.0.0.1/live/streamkey9\naccount=op\n")
        raw = self.ctl("raw", "0xff")
        self.assertEqual(len(raw.strip()), 2 * 204)
        self.assertTrue(raw.strip().endswith("00" * 32))  # the password field comes back zeroed
        master.wait_output(r"main: thread after save_params2")
        self.assertIn("url=rtmp://127.0.0.1/live/streamkey9\n", self.root.read(SYSTEM2))
        self.assertIn("network=rtmp\n", self.root.read(SYSTEM2))
        # A URL with a blank is refused and the old one kept.
        r = qeltest.run([os.path.join(qeltest.BIN, "qelctl"), "network", "url=rtmp://127.0.0.1/live/a -d 10.0.0.1"])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("the board kept its url rtmp://127.0.0.1/live/****", r.stderr)
        self.assertIn("url=rtmp://127.0.0.1/live/streamkey9\n", self.ctl("get-netext"))
        # Advanced settings too.
        self.ctl("advconfig", "ethernet=1", "bluescreen=0")
        self.assertEqual(self.ctl("get-advconfig"), "size=76\nethernet=1\nbluescreen=0\n")
        log = master.output() + master.errors()
        self.assertNotIn("pw-secret-7", log)
        self.assertNotIn("streamkey9", log)


if __name__ == "__main__":
    unittest.main()
