"""The status, time, file and maintenance requests and the text commands of
qelEnc.master's control port TCP 4010, driven by a small protocol client and
by qelctl the way a configuration tool drives them, with the real encoder as
the supervisor's child: a new overlay text shows in the encoded pictures,
the board time moves the simulated board's clock (never the host's) and
dates the events, the device's lists and status records (the encoder's RTSP
URL and the monitor's loads among them), the text commands' round trips on
a board with its identity EEPROM, and a factory reset that empties the
board's /mnt and records the reboot."""
import os
import socket
import struct
import subprocess

import qeltest
from test_capture_pipeline import RATE, font_glyphs, osd_config

PORT = 5210
CONFIG = {"video_std": "XGA", "video_bit_rate": 4000, "video_frame_rate": RATE, "intra_frame_interval": RATE,
          "network": "udp", "ip": "127.0.0.1", "port": PORT, "audio_compress": 0}
IDENTITY = "sys/devices/platform/i2c_davinci.1/i2c-0/0-0057/eeprom"
EDID = "sys/devices/platform/i2c_davinci.1/i2c-0/0-0050/eeprom"
CFG = "mnt/apps/configFile/"


ctl = qeltest.control_request


def reply_of(test, code, body=b"", size=None):
    """The reply body of a request, its header checked."""
    r = ctl(code, body)
    test.assertEqual(r[:4], b"qel" + bytes([code + 1 if code != 0xFF else 0xFF]), r[:16])
    if size is not None:
        test.assertEqual(len(r), 4 + size)
    return r[4:]


def query(test, text):
    r = reply_of(test, 0x51, text.encode())
    test.assertTrue(r.endswith(b"\0"), r[-16:])
    return r[:-1].decode("latin-1")


class Maint(qeltest.E2ETest):
    config = CONFIG

    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)
        self.appdir = self.root.app_dir()
        # A flat dark picture: overlay text is drawn white on it.
        y4m = self.root.p("sim/dark.y4m")
        with open(y4m, "wb") as f:
            f.write(b"YUV4MPEG2 W16 H16 F60:1 Ip A1:1 C420jpeg\n")
            f.write(b"FRAME\n" + bytes([40]) * 256 + bytes([128]) * 128)
        self.root.set_input(family="vga", width=1024, height=768, refresh=60, source="file:" + y4m)

    def start_master(self, env=None):
        p = qeltest.Proc(self.root, "qelEnc.master", cwd=self.appdir, env=env)
        self.procs.append(p)

        def up():
            try:
                socket.create_connection(("127.0.0.1", 4010), timeout=1).close()
                return True
            except OSError:
                return not p.alive() and self.fail("qelEnc.master ended:\n" + p.errors()[-2000:])
        qeltest.wait_for(up, 20, what="the control port")
        return p

    def text_pixels(self, luma, glyphs):
        """Share of glyph pixels of the user text at (5, 10) that are white."""
        on = hit = 0
        for i, rows in enumerate(glyphs):
            for r, bits in enumerate(rows):
                for c in range(8):
                    if bits & (0x80 >> c):
                        on += 1
                        hit += luma[(10 + r) * 1024 + 5 + 8 * i + c] >= 160
        return hit / on

    def test_a_new_overlay_text_shows_in_the_encoded_pictures(self):
        self.root.write(CFG + "osd.config", osd_config("QEL 42", text_on=0, clock_on=0), "wb")
        dump = self.root.p("sim/dump.h264")
        master = self.start_master(env={"QEL_DEBUG_DUMP": dump})
        glyphs = font_glyphs(self.root.p(CFG + "unicode.font"), "QEL 42")

        def last_picture():
            if not os.path.exists(dump) or os.path.getsize(dump) < 20000:
                return None
            pics = qeltest.decode_gray(dump, 1024, 768)
            return pics[-1] if pics else None
        self.assertLess(self.text_pixels(qeltest.wait_for(last_picture, 30, 0.5, "pictures"), glyphs), 0.1)

        new = osd_config("QEL 42", text_on=1, clock_on=0)
        qeltest.qelctl(self, "osd", "text=QEL 42", "text_on=1")
        master.wait_output(r"set osd success", 10)
        self.assertEqual(self.root.read(CFG + "osd.config", "rb"), new)
        self.assertEqual(reply_of(self, 0x34, size=368), new)
        qeltest.wait_for(lambda: self.text_pixels(last_picture(), glyphs) >= 0.9, 30, 0.5, "the text in the pictures")

    def test_board_time_moves_the_boards_clock_and_dates_its_events(self):
        self.start_master()
        host_year = qeltest.run(["date", "-u", "+%Y"]).stdout.strip()
        # Month 12 of 2030 is January 2031 (qelctl counts months from 1).
        # The board lets the client go before it moves the clock, so the new
        # time shows a moment later.
        self.assertEqual(ctl(0x30, struct.pack("<10i", 130, 12, 5, 0, 0, 12, 0, 0, 0, 0)), b"")
        qeltest.wait_for(lambda: struct.unpack("<10i", reply_of(self, 0x31, size=40))[:3] == (131, 0, 5), 10,
                         what="the board time 2031-01-05")
        # qelctl takes calendar dates only, and keeps the fields not given.
        r = qeltest.run([os.path.join(qeltest.BIN, "qelctl"), "time", "month=13"])
        self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
        self.assertIn("month=13 is out of range", r.stderr)
        qeltest.qelctl(self, "time", "day=6", "hour=12")
        qeltest.wait_for(lambda: "year=2031\nmonth=1\nday=6\nhour=12\n" in qeltest.qelctl(self, "get-time"), 10,
                         what="the board time 2031-01-06 12h")
        self.assertTrue(os.path.exists(self.root.p("sim/clock")))
        self.assertEqual(qeltest.run(["date", "-u", "+%Y"]).stdout.strip(), host_year)
        # A change of the recording enable is an event dated by the board.
        ctl(0x39, struct.pack("<5I", 100, 0, 1000, 1, 1))
        ev = reply_of(self, 0x5C)
        size, magic, n, nbytes = struct.unpack("<i4sii", ev[:16])
        self.assertEqual((size, magic, n, nbytes), (32, b"qelh", 1, 12))
        index, kind, when = struct.unpack("<HHi", ev[32:40])
        self.assertEqual((index, kind), (0, 5))
        self.assertEqual(qeltest.run(["date", "-u", "-d", "@%d" % when, "+%Y"]).stdout.strip(), "2031")
        si = struct.unpack("<9Ii", reply_of(self, 0x3A, size=40))
        self.assertEqual((si[0], si[2], si[9]), (100, 1000, 1))

    def test_status_records_and_lists(self):
        self.start_master()
        head = struct.unpack("<i4siii", reply_of(self, 0x5A)[:20])
        self.assertEqual(head[:4], (20, b"qelh", 1, 1))
        self.assertTrue(qeltest.qelctl(self, "get-poweron").startswith("poweron=1\ncount=1\nboot=1 time="))
        st = reply_of(self, 0xE5, size=200)
        self.assertEqual(struct.unpack("<I", st[:4])[0], 200)
        self.assertEqual(struct.unpack("<H", st[4 + 64:4 + 66])[0], 3)  # board type
        # The device status carries the power-on count and, once the monitor
        # has made a pass, the memory in use.
        self.assertEqual(struct.unpack("<ii", reply_of(self, 0xC5, size=80)[:8]), (80, 1))
        mem = lambda: struct.unpack("<III", reply_of(self, 0xC5, size=80)[56:68])
        total, used, load = qeltest.wait_for(lambda: mem()[0] and mem(), 10, 0.2, "the memory figures")
        self.assertTrue(0 < used <= total and 0 < load <= 1000, (total, used, load))
        reply_of(self, 0xC7, size=388)
        self.assertEqual(struct.unpack("<i", reply_of(self, 0xCC, size=4084)[:4])[0], 4084)
        self.assertEqual(struct.unpack("<ii", reply_of(self, 0x56, size=8040)[:8]), (8040, 1))
        # No medium under /var/usbmedia (an ordinary directory here).
        self.assertEqual(struct.unpack("<9Ii", reply_of(self, 0x3A, size=40))[4:7], (0, 0, 0))
        # User data and serial settings come back as stored.
        ctl(0xFC, struct.pack("<ii", 80, 72) + bytes(range(72)))
        self.assertEqual(reply_of(self, 0xFD, size=80), struct.pack("<ii", 80, 72) + bytes(range(72)))
        cfg = struct.pack("<iI", 1, 9600) + bytes(24)
        ctl(0x3C, cfg)
        self.assertEqual(reply_of(self, 0x3D, size=32), cfg)

    def test_encoder_status_shows_its_rtsp_url(self):
        self.root.write_config(dict(CONFIG, network="rtsp", port=8554))
        self.start_master()

        def url():
            ss = reply_of(self, 0xC7, size=388)
            u = ss[260:260 + 128].split(b"\0", 1)[0]
            return u.startswith(b"rtsp://") and u
        self.assertTrue(qeltest.wait_for(url, 30, 0.5, "the RTSP URL").endswith(b":8554/webcam"))

    def test_text_commands_round_trips(self):
        env = dict(os.environ, QEL_ROOT=self.root.path)
        self.root.write(IDENTITY, b"\xff" * 256, "wb")
        self.root.write(EDID, b"\xff" * 256, "wb")
        r = subprocess.run([os.path.join(qeltest.BIN, "qel-board"), "setunique", "SN=12345;ID=T410-E2E;"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        master = self.start_master()
        q = lambda t: qeltest.qelctl(self, "query", t)
        self.assertEqual(q("getunique:SN=;ID=;"), "sendunique:SN=12345;ID=T410-E2E;\n")
        self.assertEqual(ctl(0x50, b"setconfigfile:filename=notes.txt;filecontent=hello board"), b"")
        self.assertEqual(query(self, "getconfigfile:filename=notes.txt;"), "sendconfigfile:filecontent=hello board")
        qeltest.qelctl(self, "cmd", "setconfigfile:filename=../../escape;filecontent=x")
        self.assertFalse(os.path.exists(self.root.p("mnt/escape")))
        self.assertEqual(q("getconfigfile:filename=/etc/passwd;"), "sendconfigfile:\n")
        qeltest.qelctl(self, "cmd", "lockedid:")
        self.assertEqual(q("getedidlock"), "sendedidlock:1;\n")
        qeltest.wait_for(lambda: "edidlock=1" in self.root.read(CFG + "qelcfgEnc.system2"), 10, what="the saved lock")
        self.assertEqual(query(self, "clearedid:"), "sendediderror:0;")
        self.assertEqual(self.root.read(EDID, "rb"), bytes(256))
        self.assertEqual(query(self, "getedidinfo"), "sendedidinfo" + "0x00;" * 256)
        self.assertEqual(reply_of(self, 0x51, b" getedidlock"), b"")  # the bare header
        self.assertTrue(master.alive())

    def test_factory_reset_empties_mnt_and_records_the_reboot(self):
        self.start_master()
        ctl(0xE8)
        qeltest.wait_for(lambda: os.path.exists(self.root.p("sim/actions.log")) and "/sbin/reboot -f" in
                         self.root.read("sim/actions.log"), 10, what="the reboot")
        self.assertTrue(os.path.exists(self.root.p(CFG + "qelcfgEnc.system2")))
        ctl(0xEB)
        qeltest.wait_for(lambda: "rm /mnt/* -rf; reboot -f" in self.root.read("sim/actions.log"), 10,
                         what="the factory reset")
        self.assertTrue(os.path.isdir(self.root.p("mnt")))
        self.assertFalse(os.path.exists(self.root.p("mnt/apps")))
