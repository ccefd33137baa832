"""The operator tools as an operator uses them against the real programs:
qelctl set commands keep the values not given and print what the board
then has, refuse what a request cannot carry before sending it, and say
what the board replaced or kept; get-settings prints lines the set commands
take back; qel-discover finds the board first and says whether a change was
taken; qel-board refuses a host that is no board and reports EEPROM writes
that did not happen; the encoder says once that a scenario's file cannot be
read; qel-demand explains its reply; and the argument checks of qelctl,
qel-c1client and qel-regclient refuse with the reason and a non-zero
status."""
import os
import re
import shlex
import socket
import subprocess

import qeltest
from test_net_settings import NET_FILE, net_record

BIN = qeltest.BIN
CFG = "mnt/apps/configFile/"
SYSTEM2 = CFG + "qelcfgEnc.system2"
IDENTITY = "sys/devices/platform/i2c_davinci.1/i2c-0/0-0057/eeprom"
EDID = "sys/devices/platform/i2c_davinci.1/i2c-0/0-0050/eeprom"
PORT = 5230
CONFIG = {"video_std": "XGA", "video_bit_rate": 1000, "video_frame_rate": 25, "intra_frame_interval": 25,
          "network": "udp", "ip": "127.0.0.1", "port": PORT, "audio_compress": 0}


def tool(*args, env=None):
    """One of the tools with these arguments (env: variables to change)."""
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run([os.path.join(BIN, args[0])] + [str(a) for a in args[1:]], capture_output=True, text=True,
                          timeout=60, env=e)


def settings(test):
    """get-settings as {command: its line}."""
    return {l.split(" ", 1)[0]: l for l in qeltest.qelctl(test, "get-settings").splitlines()}


def keys(line):
    return dict(w.split("=", 1) for w in shlex.split(line)[1:])


class ArgumentChecks(qeltest.E2ETest):
    """Refusals that need no board: the reason, a non-zero status, and no
    connection made (nothing listens in this namespace)."""

    def test_refused_arguments_say_why(self):
        cases = [
            (("qelctl", "-p", "abc", "get-status"), 2, "-p abc is not a port number"),
            (("qelctl", "frob"), 2, "no command frob"),
            (("qelctl", "video", "speed=3"), 2, "video takes no key speed"),
            (("qelctl", "video", "kbps"), 2, "kbps is not KEY=VALUE"),
            (("qelctl", "volume"), 2, "volume needs volume=VALUE"),
            (("qel-c1client", "-t", "abc"), 2, "-t abc: give a number"),
            (("qel-c1client", "-p", "70000"), 2, "-p 70000: give a number of 1..65535"),
            (("qel-regclient", "i2c-set", "0x21", "0x05=0x1ff"), 2, "8-bit numbers"),
            (("qel-regclient", "i2c-set", "0x21", "0x05"), 2, "0x05 is not REG=VAL"),
            (("qel-regclient", "i2c-get", "0x80", "0x05"), 2, "not a 7-bit I2C address"),
            (("qel-regclient", "spi-set", "0x10000=1"), 2, "16-bit numbers"),
            (("qel-regclient", "custom-set", "lineClock=70000"), 2, "lineClock takes 0..65535"),
        ]
        for args, status, why in cases:
            with self.subTest(args):
                r = tool(*args)
                self.assertEqual(r.returncode, status, (r.stdout, r.stderr))
                self.assertIn(why, r.stderr)
                self.assertNotIn("cannot connect", r.stderr)
        r = tool("qelctl", "help")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("kbps=0..32767", r.stdout)
        self.assertIn("get-settings", r.stdout)

    def test_qel_board_works_only_on_a_board(self):
        bare = os.path.join(self.root.path, "sim", "not-a-board")
        os.makedirs(bare)
        env = {"QEL_ROOT": ""}
        r = tool("qel-board", "unique", env=env)
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("this host is not the board", r.stderr)
        r = tool("qel-board", "net-static", "10.0.0.5", "255.255.255.0", "10.0.0.1", env={"QEL_ROOT": bare})
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("holds no board", r.stderr)
        self.assertEqual(os.listdir(bare), [], "nothing written")

    def test_qel_board_reports_eeprom_writes_that_did_not_happen(self):
        env = {"QEL_ROOT": self.root.path}
        self.root.write(IDENTITY, b"\xff" * 256, "wb")
        self.root.write(EDID, b"\xff" * 256, "wb")
        r = tool("qel-board", "setunique", "SN=99;", env=env)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("not what was asked", r.stderr)
        self.assertEqual(tool("qel-board", "setunique", "SN=12345;ID=LAB;", env=env).returncode, 0)
        r = tool("qel-board", "setunique", "SN=12346;", env=env)
        self.assertEqual(r.returncode, 1, "a stored serial number stays")
        self.assertIn("holds SN=12345 ID=LAB", r.stderr)
        self.assertEqual(tool("qel-board", "edid-set", "edid_vga_1024x768", env=env).returncode, 0)
        golden = os.path.join(qeltest.SOURCE, "tests/fixtures/edid/edid_vga_1024x768.bin")
        self.assertEqual(self.root.read(EDID, "rb"), open(golden, "rb").read())
        # The I2C bus of the EEPROM cannot be opened: nothing is written.
        self.root.write("sim/faults", "open /dev/i2c/0 EIO\n")
        r = tool("qel-board", "edid-set", "edid_dvi_720p", env=env)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("does not hold the image", r.stderr)
        self.assertEqual(self.root.read(EDID, "rb"), open(golden, "rb").read())


class ControlTools(qeltest.E2ETest):
    """qelctl and qel-discover against the supervisor (with its encoder) of
    a board that answers on loopback with the loopback address."""
    config = CONFIG

    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)
        self.root.write(NET_FILE, net_record("127.0.0.1", "255.255.255.0", "127.0.0.2"), "wb")
        self.master = qeltest.Proc(self.root, "qelEnc.master", cwd=self.root.app_dir())
        self.procs.append(self.master)

        def up():
            try:
                socket.create_connection(("127.0.0.1", 4010), timeout=1).close()
                return True
            except OSError:
                return not self.master.alive() and self.fail(self.master.errors()[-2000:])
        qeltest.wait_for(up, 20, what="the control port")

    def test_set_commands_keep_what_is_not_given(self):
        before = settings(self)
        self.assertEqual(keys(before["video"]),
                         {"kbps": "1000", "fps": "25", "idr": "25", "width": "0", "height": "0", "cbr": "1",
                          "video": "1"})
        out = qeltest.qelctl(self, "video", "width=640", "height=480")
        self.assertEqual(out, "video kbps=1000 fps=25 idr=25 width=640 height=480 cbr=1 video=1\n")
        out = qeltest.qelctl(self, "bdinfo", "name=studio")
        self.assertEqual(keys(out), dict(keys(before["bdinfo"]), name="studio"))
        now = settings(self)
        for cmd in before:
            if cmd not in ("video", "bdinfo"):
                self.assertEqual(now[cmd], before[cmd], cmd)
        qeltest.wait_for(lambda: "image_width=640" in self.root.read(SYSTEM2), 10, what="the saved size")
        self.assertIn("video_bit_rate=1000\n", self.root.read(SYSTEM2))

    def test_get_settings_lines_are_taken_back_unchanged(self):
        qeltest.qelctl(self, "osd", "text=Hall 2", "text_on=1", "clock_on=1")
        lines = qeltest.qelctl(self, "get-settings").splitlines()
        self.assertIn("osd text='Hall 2' text_on=1 clock_on=1", lines)
        for line in lines:
            with self.subTest(line):
                r = tool("qelctl", *shlex.split(line))
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, line + "\n", ""))
        self.assertEqual(qeltest.qelctl(self, "get-settings").splitlines(), lines)

    def test_refusals_change_nothing_and_the_boards_choices_are_named(self):
        saved = self.root.read(SYSTEM2)
        cases = [
            (("video", "kbps=40000"), "kbps=40000 is out of range: the request carries 0..32767"),
            (("video", "fps=abc"), "fps=abc is not a number"),
            (("time", "month=13"), "month=13 is out of range: the request carries 1..12"),
            (("time", "year=2031", "month=2", "day=29"), "2031-02 has 28 days, not 29"),
            (("bdinfo", "ip=10.0.0"), "ip=10.0.0 is not an IPv4 address"),
            (("bdinfo", "mac=02:00:00:00:00"), "is not a MAC address"),
            (("network", "url=rtmp://h/" + "a" * 125), "url takes at most 127 characters"),
            (("osd", "text=" + "x" * 65), "text takes at most 64 characters"),
            (("userdata", "text=" + "y" * 73), "text takes at most 72 bytes"),
        ]
        for args, why in cases:
            with self.subTest(args):
                r = tool("qelctl", *args)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertIn(why, r.stderr)
        self.assertNotRegex(self.master.output(), r"command=0x(16|30|e4|ec|33|fc) ")
        self.assertEqual(self.root.read(SYSTEM2), saved)
        # The board replaces a bit rate above its maximum: named, status 0.
        r = tool("qelctl", "video", "kbps=20000")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("kbps=5000 ", r.stdout)
        self.assertIn("the board took kbps=5000 for 20000", r.stderr)
        # It refuses a gateway outside the address's subnet: kept, status 1.
        r = tool("qelctl", "bdinfo", "ip=10.0.0.5", "gw=10.1.0.1")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("the board kept ip=127.0.0.1 (asked 10.0.0.5)", r.stderr)
        self.assertIn("bdinfo ip=127.0.0.1 mask=255.255.255.0 gw=127.0.0.2 ", r.stdout)

    def discover(self, *args):
        return tool("qel-discover", "-t", "1", *args)

    def test_discovery_finds_the_board_first_and_says_whether_it_took_a_change(self):
        r = tool("qel-discover", "-t", "1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Network is unreachable", r.stderr)
        self.assertIn("name the interface with -i", r.stderr)
        # The supervisor serves its control port before it starts answering
        # discovery: wait for the first announce.
        r = self.discover("-i", "lo")
        if r.returncode:
            self.assertIn("no board answered within 1 s", r.stderr)
            qeltest.wait_for(lambda: self.discover("-i", "lo").returncode == 0, 20, what="the board's announce")
            r = self.discover("-i", "lo")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^127\.0\.0\.1 mask 255\.255\.255\.0 gateway 127\.0\.0\.2 .* from 127\.0\.0\.1\n$")
        # Not this board: refused before anything is sent.
        r = self.discover("-i", "lo", "reboot", "10.9.9.9")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no board answers at 10.9.9.9", r.stderr)
        self.assertFalse(os.path.exists(self.root.p("sim/actions.log")))
        r = self.discover("-i", "lo", "setconf", "127.0.0.1", "10.0.0.5", "255.255.255.0", "10.1.0.1")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("not taken: the board still announces 127.0.0.1 ", r.stdout)
        self.assertIn("the board did not take the change", r.stderr)
        r = self.discover("-i", "lo", "setconf", "127.0.0.1", "127.0.0.1", "255.255.255.0", "127.0.0.9", "HALL ENC")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('taken: 127.0.0.1 mask 255.255.255.0 gateway 127.0.0.9 mac 02:11:22:33:44:55 name "HALL ENC" ',
                      r.stdout)
        r = self.discover("-i", "lo", "reboot", "127.0.0.1")
        self.assertEqual((r.returncode, r.stdout), (0, "sent reboot to 127.0.0.1\n"), r.stderr)
        qeltest.wait_for(lambda: os.path.exists(self.root.p("sim/actions.log")), 10, what="the recorded reboot")
        self.assertIn("/sbin/reboot -f", self.root.read("sim/actions.log"))


class EncoderTools(qeltest.E2ETest):
    """The encoder alone, sending to a fixed UDP destination."""
    config = CONFIG

    def test_an_unreadable_scenario_file_is_said_once_and_qel_demand_explains(self):
        qeltest.need_netns(self)
        missing = self.root.p("sim/nothing-here.y4m")
        r = tool("qel-siminput", self.root.path, "vga", "1024x768@60", "--source=file:" + missing)
        self.assertEqual(r.returncode, 2)
        self.assertIn("cannot read %s" % missing, r.stderr)
        self.assertFalse(os.path.exists(self.root.p("sim/input")))
        # Written by hand, the scenario names the file all the same.
        self.root.set_input(family="vga", width=1024, height=768, refresh=60, source="file:" + missing)
        dump = self.root.p("sim/dump.h264")
        enc = self.start("qelEnc.slave", env={"QEL_DEBUG_DUMP": dump})
        enc.wait_output(re.escape("cannot read source file:%s, the test pattern goes on" % missing), 20, stream="err")
        # A second's worth of pictures later it is still the one line.
        qeltest.wait_for(lambda: os.path.exists(dump) and os.path.getsize(dump) > 100000, 30, 0.2, "pictures")
        self.assertEqual(enc.errors().count("cannot read source file:"), 1)
        r = tool("qel-demand", "register", 5000)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "result=2 mode=0 table=8\n(refused: the encoder sends to a fixed destination, "
                                   "not on demand; mode 0: not on demand, or port 0; at most 8 receivers)\n")
