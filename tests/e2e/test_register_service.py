"""The encoder's register service (TCP 8068), driven with qel-regclient the
way a maintenance tool does: receiver registers, the capture window and the
custom timing, and requests that are not whole."""
import os
import re
import signal
import socket
import struct
import subprocess
import unittest

import qeltest

PORT = 8068
CAPTUREDIM = "mnt/apps/configFile/capturedim.cfg"
CUSTOMSTD = "mnt/apps/configFile/customstd.cfg"


def regclient(*args, check=True):
    r = subprocess.run([os.path.join(qeltest.BIN, "qel-regclient")] + [str(a) for a in args],
                       capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise AssertionError("qel-regclient %s: status %d\n%s" % (" ".join(map(str, args)), r.returncode, r.stderr))
    return r


def values(out):
    """'0x40=0x11' lines of a get -> {reg: value}, and the status."""
    regs = {int(k, 16): int(v, 16) for k, v in re.findall(r"^(0x[0-9a-f]+)=(0x[0-9a-f]+)$", out, re.M)}
    status = int(re.search(r"^status=(\d+)$", out, re.M).group(1))
    return regs, status


def raw(data):
    """Sends raw bytes as one request; returns what came back before the
    service closed the connection."""
    return qeltest.exchange(PORT, data)


def reg_record(chip8, pairs, count=None, length=524):
    regs = bytes(r for r, _ in pairs).ljust(256, b"\0")
    vals = bytes(v for _, v in pairs).ljust(256, b"\0")
    return struct.pack("<ihhi", length, chip8, len(pairs) if count is None else count, 0) + regs + vals


class RegisterServiceBase(qeltest.E2ETest):
    def setUp(self):
        qeltest.need_netns(self)
        super().setUp()

    def start_encoder(self):
        enc = self.start("qelEnc.slave")
        enc.wait_output(r"all threads initialised", timeout=20)
        enc.wait_output(r"dynamic:: after meet! quit_flag = 0")
        return enc

    def log(self):
        p = self.root.p("sim/receiver.log")
        return open(p).read() if os.path.exists(p) else ""

    def writes(self, bus, chip):
        """(ms, reg, value) of the receiver log's writes to one chip."""
        rx = re.compile(r"^(\d+) %s 0x%02x 0x([0-9a-f]+) 0x([0-9a-f]+)$" % (bus, chip), re.M)
        return [(int(t), int(r, 16), int(v, 16)) for t, r, v in rx.findall(self.log())]


class VgaBoard(RegisterServiceBase):
    board_type = 3
    config = {"video_std": "XGA", "network": "udp", "ip": "127.0.0.1", "port": 5100}

    def test_register_writes_land_in_the_receiver_5_ms_apart_and_read_back(self):
        self.start_encoder()
        before = len(self.writes("video0", 0x5C))
        regclient("i2c-set", "0x5c", "0x40=0x11", "0x41=0x22", "0x42=0x33")
        w = self.writes("video0", 0x5C)[before:]
        self.assertEqual([(r, v) for _, r, v in w], [(0x40, 0x11), (0x41, 0x22), (0x42, 0x33)])
        self.assertTrue(all(b[0] - a[0] >= 5 for a, b in zip(w, w[1:])), w)
        regs, status = values(regclient("i2c-get", "0x5c", "0x42", "0x40", "0x41").stdout)
        self.assertEqual(regs, {0x42: 0x33, 0x40: 0x11, 0x41: 0x22})
        self.assertEqual(status, 1)

    def test_window_round_trip_through_capturedim_and_the_next_start(self):
        enc = self.start_encoder()
        regclient("win-set", 10, 20, 1000, 700)
        self.assertEqual(self.root.read("sim/capture_window").split(),
                         ["left=20", "top=9", "width=1000", "height=700"])
        std, top, left, width, height = struct.unpack("<ihhhh", self.root.read(CAPTUREDIM, "rb"))
        self.assertEqual((std, top, left, width, height), (18, 10, 20, 1000, 700))
        self.assertEqual(regclient("win-get").stdout.strip(), "top=9 left=20 width=1000 height=700")

        # The next start restores the saved window for the standard.
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)
        os.remove(self.root.p("sim/capture_window"))
        enc = self.start_encoder()
        self.assertIn("top=10, left=20, width=1000, height=700", enc.output())
        self.assertEqual(self.root.read("sim/capture_window").split(),
                         ["left=20", "top=9", "width=1000", "height=700"])

        # top and left -1: the saved window is removed, the driver's stays.
        regclient("win-set", -1, -1, 800, 600)
        self.assertEqual(self.root.read(CAPTUREDIM, "rb"), b"")
        self.assertIn("left=20", self.root.read("sim/capture_window"))

    def test_malformed_requests_change_nothing_and_the_service_keeps_serving(self):
        enc = self.start_encoder()
        set_rq = b"qel\xc0" + reg_record(0x5C << 1, [(0x50, 0x99)])
        win = struct.pack("<iiii", 4, 4, 640, 480)
        custom = struct.pack("<IIiIHHhhiHHHH", 1280, 1024, 60, 108000000, 1688, 1066, 0, 0, 0, 0, 0, 0, 0)
        cases = [
            ("no qel", b"xyz\xc0" + set_rq[4:]),
            ("under 4 bytes", b"qe"),
            ("just the header", b"qel\xc0"),
            ("527-byte set", set_rq[:-1]),
            ("529-byte set", set_rq + b"\0"),
            ("len 520", b"qel\xc0" + reg_record(0x5C << 1, [(0x50, 0x99)], length=520)),
            ("address 0", b"qel\xc0" + reg_record(0x01, [(0x50, 0x99)])),
            ("19-byte window", b"qel\xf3" + win[:-1]),
            ("39-byte custom timing", b"qel\xf4" + custom[:-1]),
            ("unknown code", b"qel\x77" + win),
        ]
        win_before = self.root.read("sim/capture_window") if os.path.exists(self.root.p("sim/capture_window")) else ""
        for what, data in cases:
            with self.subTest(what):
                self.assertEqual(raw(data), b"")
        self.assertEqual([w for w in self.writes("video0", 0x5C) if w[1] == 0x50], [])
        self.assertFalse(os.path.exists(self.root.p(CUSTOMSTD)))
        self.assertFalse(os.path.exists(self.root.p(CAPTUREDIM)))
        now = self.root.read("sim/capture_window") if os.path.exists(self.root.p("sim/capture_window")) else ""
        self.assertEqual(now, win_before)
        self.assertIn("bad message, just drop!", enc.errors())
        self.assertIn("bad message, just drop, QEL_RQ_SETVIDEODIM", enc.errors())
        self.assertIn("bad message, just drop, QEL_RQ_SETCUSTOMSTD", enc.errors())
        # A peer that connects and sends nothing holds the service 2 s at most.
        idle = socket.create_connection(("127.0.0.1", PORT))
        try:
            self.assertEqual(raw(set_rq), b"")
            self.assertEqual(values(regclient("i2c-get", "0x5c", "0x50").stdout), ({0x50: 0x99}, 1))
        finally:
            idle.close()
        self.assertTrue(enc.alive())


class HdmiBoard(RegisterServiceBase):
    board_type = 1
    config = {"video_std": "HDMI_CUSTOM", "network": "udp", "ip": "127.0.0.1", "port": 5100}

    def test_custom_timing_is_saved_the_encoder_ends_with_0_and_restarts_with_it(self):
        enc = self.start_encoder()
        self.assertIn("capture: imageWidth=1024, imageHeight=768", enc.output())
        regclient("custom-set", "width=1280", "height=1024", "framerate=60", "pixelClock=108000000",
                  "lineClock=1688", "lineCounter=1066", "type=1", "fieldlength=7")
        self.assertEqual(enc.wait(), 0)
        self.assertIn("capture: save cparam params success", enc.output())
        self.assertEqual(self.root.read(CUSTOMSTD, "rb"),
                         struct.pack("<IIiIHHhhiHHHH", 1280, 1024, 60, 108000000, 1688, 1066, 0, 0, 1, 0, 0, 0, 7))

        enc = self.start_encoder()
        self.assertIn("capture: imageWidth=1280, imageHeight=1024", enc.output())
        out = regclient("custom-get").stdout
        self.assertIn("width=1280\nheight=1024\n", out)
        self.assertIn("lineCounter=1066\n", out)
        self.assertIn("type=79\n", out)  # the driver's number for an HDMI custom timing

    def test_i2c_registers_of_the_hdmi_receiver(self):
        self.start_encoder()
        regclient("i2c-set", "0x21", "0x60=0xa5")
        self.assertEqual(self.writes("video0", 0x21)[-1][1:], (0x60, 0xA5))
        regs, status = values(regclient("i2c-get", "0x21", "all").stdout)
        self.assertEqual(sorted(regs), list(range(256)))
        self.assertEqual(regs[0x60], 0xA5)
        self.assertEqual(status, 1)


class SdiBoard(RegisterServiceBase):
    board_type = 7
    config = {"video_std": "SDIA_720P_60", "network": "udp", "ip": "127.0.0.1", "port": 5100}

    def test_spi_registers_and_no_i2c_route(self):
        self.start_encoder()
        regclient("spi-set", "0x100=0xbeef", "0x101=0x1234")
        self.assertEqual(self.writes("spi", 0)[-2:][0][1:], (0x100, 0xBEEF))
        regs, status = values(regclient("spi-get", "0x101", "0x100").stdout)
        self.assertEqual((regs, status), ({0x101: 0x1234, 0x100: 0xBEEF}, 1))
        regs, status = values(regclient("i2c-get", "0x21", "0x10").stdout)
        self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
