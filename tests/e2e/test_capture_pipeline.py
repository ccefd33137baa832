"""qelEnc.slave on the simulated VGA, HDMI and SDI boards: every captured
picture comes out of the publishing library encoded (read back from the
QEL_DEBUG_DUMP file with ffmpeg), with the input's frame counter unbroken
and the overlay burnt in; an input change ends an auto-standard run for a
restart, and SIGINT ends a run in order, also while no input is there."""
import os
import signal
import struct
import subprocess
import sys
import unittest

import qeltest

RATE = 15

# Starts qelEnc.slave as its child, counts SIGUSR1 and writes
# "usr1=<count> status=<exit status>" to the file named first.
PARENT = r"""
import os, signal, subprocess, sys
count = 0
def on_usr1(sig, frame):
    global count
    count += 1
signal.signal(signal.SIGUSR1, on_usr1)
signal.signal(signal.SIGINT, signal.SIG_IGN)
child = subprocess.Popen([sys.argv[2]], restore_signals=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
with open(sys.argv[1] + ".pid", "w") as f:
    f.write(str(child.pid))
while True:
    try:
        status = child.wait()
        break
    except InterruptedError:
        pass
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write("usr1=%d status=%d" % (count, status if status >= 0 else 128 - status))
os.replace(sys.argv[1] + ".tmp", sys.argv[1])
"""


def encoder_config(std, **extra):
    cfg = {"video_std": std, "network": "udp", "ip": "127.0.0.1", "port": 5100,
           "video_bit_rate": 12000, "video_frame_rate": RATE, "intra_frame_interval": 30,
           "audio_enable": 0}
    cfg.update(extra)
    return cfg


def stream_info(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height", "-of", "default=nw=1", path],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return dict(line.split("=", 1) for line in out.split())


def font_glyphs(path, text):
    """Rows of bits (MSB left) of each character, from unicode.font."""
    want = {ord(c) for c in text}
    glyphs = {}
    with open(path) as f:
        for line in f:
            if not line.startswith("value="):
                continue
            code = int(line[6:line.index("\t")], 16)
            if code in want:
                glyphs[code] = [int(x, 16) for x in line[line.index("{") + 1:line.index("}")].split()]
    return [glyphs[ord(c)] for c in text]


def osd_config(text, text_on=1, clock_on=1):
    def region(enable, s):
        units = [ord(c) for c in s][:64]
        return (struct.pack("<iiiii", 0, enable, 0, 0, 0) + struct.pack("<64H", *(units + [0] * (64 - len(units))))
                + struct.pack("<i", len(units)) + bytes(28))
    data = bytes(8) + region(text_on, text) + region(clock_on, "")
    assert len(data) == 368
    return data


class CapturePipeline(qeltest.E2ETest):

    def start_encoder(self):
        self.dump = self.root.p("sim/dump.ts")
        return self.start("qelEnc.slave", env={"QEL_DEBUG_DUMP": self.dump})

    def start_with_parent(self):
        """qelEnc.slave as the child of a parent that records SIGUSR1."""
        self.dump = self.root.p("sim/dump.ts")
        self.result = self.root.p("sim/parent.result")
        parent = self.start(sys.executable, ["-c", PARENT, self.result, os.path.join(qeltest.BIN, "qelEnc.slave")],
                            env={"QEL_DEBUG_DUMP": self.dump})
        parent.name = "qelEnc.slave"
        return parent

    def parent_result(self, timeout=20):
        return qeltest.wait_for(lambda: os.path.exists(self.result) and self.root.read("sim/parent.result"),
                                timeout, what="the encoder to end under its parent")

    def child_pid(self):
        return int(qeltest.wait_for(lambda: os.path.exists(self.result + ".pid") and self.root.read(
            "sim/parent.result.pid"), what="the parent to start the encoder"))

    def activity_toggles(self):
        try:
            return sum(1 for line in self.root.read("sim/gpio.log").splitlines() if line.split()[1:2] == ["80"])
        except FileNotFoundError:
            return 0

    def wait_frames(self, enc, count):
        """Waits until the capture loop has handed on count more pictures."""
        start = self.activity_toggles()
        qeltest.wait_for(lambda: self.activity_toggles() - start >= count or not enc.alive(), 30,
                         what="%d more pictures" % count)
        self.assertTrue(enc.alive(), enc.errors()[-2000:])

    def wait_recorded(self, enc, width, height, count):
        """Waits until the library's dump holds count decodable pictures: a
        picture the capture has handed on may still be in the encoder when
        the loop is told to stop, and would then never reach the dump."""
        def recorded():
            try:
                return len(qeltest.decode_gray(self.dump, width, height, every_picture=True)) >= count
            except (subprocess.CalledProcessError, FileNotFoundError):
                return False
        qeltest.wait_for(lambda: recorded() or not enc.alive(), 30, interval=0.2,
                         what="%d recorded pictures" % count)
        self.assertTrue(enc.alive(), enc.errors()[-2000:])

    def check_stream(self, width, height, min_frames):
        info = stream_info(self.dump)
        self.assertEqual((info["codec_name"], int(info["width"]), int(info["height"])), ("h264", width, height))
        pictures = qeltest.decode_gray(self.dump, width, height, every_picture=True)
        self.assertGreaterEqual(len(pictures), min_frames)
        return pictures

    def check_counter(self, pictures, width):
        """The counter runs on by one from picture to picture: nothing lost
        between the capture device and the library."""
        numbers = [qeltest.frame_number(p, width) for p in pictures]
        self.assertIn(1, numbers, numbers)
        start = max(numbers.index(1) - 1, 0)  # from the picture before 1, where there is one
        run = numbers[start:]
        self.assertEqual(run, list(range(run[0], run[0] + len(run))), numbers)
        # Each picture carries its capture time: every step a whole number of
        # the 60 Hz input's frame periods (1500 ticks at 90 kHz), one period
        # of the configured rate (every 4th picture) but where the capture
        # came late and caught up.
        pts = [t for kind, t in qeltest.ts_packet_times(self.dump) if kind == "video"]
        steps = [b - a for a, b in zip(pts, pts[1:])]
        self.assertGreater(len(steps), RATE)
        qeltest.check_frame_clock(self, steps, 1500, 90000 // RATE)

    def test_vga_fixed_standard_streams_every_picture_and_ignores_an_input_change(self):
        self.root.write_config(encoder_config("XGA"))
        self.root.set_input(family="vga", width=1024, height=768, refresh=60)
        enc = self.start_with_parent()
        enc.wait_output(r"Before main loop! quit_flag = 0")
        self.wait_frames(enc, 10)
        # A fixed standard is never checked against the input.
        self.root.set_input(family="vga", width=1280, height=1024, refresh=60)
        self.wait_frames(enc, 5 * RATE)
        self.wait_recorded(enc, 1024, 768, 5 * RATE)
        os.kill(self.child_pid(), signal.SIGINT)
        self.assertEqual(self.parent_result(), "usr1=0 status=0")
        out = enc.output()
        self.assertIn(".............<captrue>final videoStd = 18", out)
        self.assertIn("capture: imageWidth=1024, imageHeight=768", out)
        self.assertIn("destval=66666", out)
        self.check_counter(self.check_stream(1024, 768, 5 * RATE), 1024)

    def test_hdmi_board_writes_its_edid_and_streams(self):
        self.board_type = 1
        self.root.set_board_type(1)
        self.root.write_config(encoder_config("HDMI_XGA_60"))
        self.root.set_input(family="hdmi", width=1024, height=768, refresh=60)
        enc = self.start_encoder()
        enc.wait_output(r"Before main loop! quit_flag = 0", timeout=20)
        self.wait_frames(enc, 2 * RATE)
        self.wait_recorded(enc, 1024, 768, 2 * RATE)
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)
        out = enc.output()
        self.assertIn("set as T420/T450 ret=0", out)
        self.assertIn("capture: free run threshold set 0x21-0xb3-0x42.", out)
        self.check_counter(self.check_stream(1024, 768, 2 * RATE), 1024)
        # The 1024x768 image went into the receiver's EDID RAM, with the
        # write enable raised around it.
        edid = self.root.read("sim/receiver/i2c-0x37.bin", "rb")[:256]
        decoded = subprocess.run(["edid-decode", "--check"], input=edid, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        text = decoded.stdout.decode("utf-8", "replace")
        self.assertIn("Manufacturer: QEL", text)
        self.assertIn("QEL_HDMI", text)
        self.assertRegex(text, r"DTD 1:\s+1024x768\s")
        self.assertIn("Source physical address: 1.0.0.0", text)
        self.assertNotIn("should be", text)  # both checksums right
        gpio31 = [line.split()[2] for line in self.root.read("sim/gpio.log").splitlines() if line.split()[1] == "31"]
        self.assertEqual(gpio31, ["1", "0"])

    def test_sdi_board_burns_the_overlay_into_the_pictures(self):
        self.root.set_board_type(7)
        cfg = self.root.p("mnt/apps/configFile")
        with open(os.path.join(cfg, "osd.config"), "wb") as f:
            f.write(osd_config("QEL 42"))
        # A flat dark picture: the text is drawn white on it.
        y4m = self.root.p("sim/dark.y4m")
        with open(y4m, "wb") as f:
            f.write(b"YUV4MPEG2 W16 H16 F60:1 Ip A1:1 C420jpeg\n")
            f.write(b"FRAME\n" + bytes([40]) * 256 + bytes([128]) * 128)
        self.root.write_config(encoder_config("SDIA_WXGAIV_60"))
        self.root.set_input(family="sdi", width=1280, height=720, refresh=60, source="file:" + y4m)
        enc = self.start_encoder()
        enc.wait_output(r"Before main loop! quit_flag = 0")
        self.wait_frames(enc, 10)
        self.wait_recorded(enc, 1280, 720, 10)
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)
        out = enc.output()
        self.assertIn("set as SDI ret=0!! ", out)
        self.assertIn("capture: load osd params for osd success", out)
        self.assertRegex(out, r"capture: \[0\]font_size=\d+")
        pictures = self.check_stream(1280, 720, 10)
        luma = pictures[-1]
        # The user text at (5, 10): glyph pixels white, the rest dark.
        on = off = on_hit = off_hit = 0
        glyphs = font_glyphs(os.path.join(cfg, "unicode.font"), "QEL 42")
        for i, rows in enumerate(glyphs):
            for r, bits in enumerate(rows):
                for c in range(8):
                    v = luma[(10 + r) * 1280 + 5 + 8 * i + c]
                    if bits & (0x80 >> c):
                        on += 1
                        on_hit += v >= 160
                    else:
                        off += 1
                        off_hit += v <= 90
        self.assertGreater(on, 50)
        self.assertGreaterEqual(on_hit / on, 0.9)
        self.assertGreaterEqual(off_hit / off, 0.9)
        # The clock ends 5 pixels from the right edge: white pixels there only.
        bright = lambda x0, x1: sum(1 for r in range(10, 26) for x in range(x0, x1) if luma[r * 1280 + x] >= 160)
        self.assertGreater(bright(1280 - 157, 1280 - 5), 150)
        self.assertEqual(bright(600, 1000), 0)

    def test_auto_standard_ends_for_a_restart_when_the_input_changes(self):
        self.root.write_config(encoder_config("AUTO"))
        self.root.set_input(family="vga", width=1024, height=768, refresh=60)
        enc = self.start_with_parent()
        enc.wait_output(r"all threads initialised")
        # The watch takes its first measurement of the input in its first
        # second; the change must come after it to be a change.
        self.wait_frames(enc, 2 * RATE)
        self.root.set_input(family="vga", width=1280, height=1024, refresh=60)
        self.assertEqual(self.parent_result(), "usr1=1 status=255")
        self.assertIn("<main>Detect input changed!!!  so restart it .... ", enc.output())

    def test_sigint_while_waiting_for_an_input_is_an_orderly_end(self):
        self.root.write_config(encoder_config("AUTO"))
        self.root.set_input(signal=0, family="vga")
        enc = self.start_encoder()
        enc.wait_output(r"Detected none video standard, video input connected\? continue", stream="err")
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)
        self.assertNotIn("EXIT_FAILURE", enc.output())
        # The activity line blinked while it waited.
        self.assertGreater(self.activity_toggles(), 0)


if __name__ == "__main__":
    unittest.main()
