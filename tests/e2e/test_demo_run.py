"""scripts/run as a new user meets it, in a network namespace of its own and
with the programs already built: a fresh start on a complete board without
a warning, where the identity queries and discovery answer; a second start
while the demo runs, refused without touching it; a reboot and a factory
reset that bring the appliance up again (after the reset from a new root
with the default settings); its own settings checked before anything is
made; and Ctrl-C leaving nothing running."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import qeltest

RUN = os.path.join(qeltest.SOURCE, "scripts", "run")
EDID = "sys/devices/platform/i2c_davinci.1/i2c-0/0-0050/eeprom"
# What a fresh start on an incomplete board printed (the system's own texts,
# which a complete board gives no cause for), and every warning or error line.
ALARMS = ["FIFODIR is not access", "resolv.conf.old failed", "fopen netconf file for read err", "net_init() failed",
          "open osd.config failed", "open capturedim.cfg failed", "no file:", "is not v2", "<w>", "[E]", "failed"]


def ctl(code):
    """One control request; the reply, or None when the port does not answer."""
    try:
        return qeltest.control_request(code, timeout=5)
    except OSError:
        return None


def stream_url():
    """The encoder's RTSP URL as the supervisor reports it, or None."""
    r = ctl(0xC7)
    if not r or len(r) != 4 + 388:
        return None
    url = r[4 + 260:4 + 260 + 128].split(b"\0", 1)[0]
    return url.decode() if url.startswith(b"rtsp://") else None


def descendants(pid):
    out = []
    for c in qeltest.children(pid) if qeltest.proc_state(pid) else []:
        out += [c] + descendants(c)
    return out


class Demo:
    """One scripts/run, its output in a file."""

    def __init__(self, root, out_path, args=(), env=None):
        self.out_path = out_path
        e = dict(os.environ, QEL_DEMO_ROOT=root, QEL_DEMO_BUILD=qeltest.BUILD, QEL_SCHED="default")
        e.pop("QEL_ROOT", None)
        e.update(env or {})
        self._out = open(self.out_path, "wb")
        self.p = subprocess.Popen([RUN] + list(args), stdout=self._out, stderr=subprocess.STDOUT, env=e,
                                  start_new_session=True)
        self.seen = set()

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def programs(self):
        """Every process it started, also the ones already gone from it."""
        self.seen.update(descendants(self.p.pid))
        return [p for p in self.seen if qeltest.proc_state(p) not in (None, "Z")]

    def master(self):
        ms = [p for p in self.programs() if qeltest.cmdline(p)[:1] and qeltest.cmdline(p)[0].endswith(b"qelEnc.master")]
        return ms[0] if len(ms) == 1 else None

    def wait_up(self, other_than=None):
        """Until the supervisor (not the given one) reports its encoder's URL."""
        def up():
            if self.p.poll() is not None:
                raise AssertionError("scripts/run ended (%s):\n%s" % (self.p.returncode, self.output()[-3000:]))
            m = self.master()
            return m and m != other_than and stream_url() and m
        return qeltest.wait_for(up, 60, 0.2, "the demo up")

    def stop(self):
        """Ctrl-C, as the user stops it; True when it ended by itself."""
        self.programs()
        ended = False
        if self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGINT)
            try:
                self.p.wait(30)
                ended = True
            except subprocess.TimeoutExpired:
                pass
        for p in self.programs():
            try:
                os.killpg(os.getpgid(p), signal.SIGKILL)
            except OSError:
                pass
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGKILL)
            self.p.wait(10)
        self._out.close()
        return ended


class DemoRun(unittest.TestCase):
    def setUp(self):
        qeltest.need_netns(self)
        self.tmp = tempfile.mkdtemp(prefix="qeldemo-")
        self.root = os.path.join(self.tmp, "root")
        self.demos = []

    def tearDown(self):
        for d in self.demos:
            d.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def demo(self, *args, env=None):
        d = Demo(self.root, os.path.join(self.tmp, "run%d.out" % len(self.demos)), args, env)
        self.demos.append(d)
        return d

    def lock_files(self):
        netns = re.sub(r"\D", "", os.readlink("/proc/self/ns/net"))
        return [f for f in os.listdir("/run") if f == "qel-demo-net%s.lock" % netns]

    def tool(self, *args):
        return qeltest.run([os.path.join(qeltest.BIN, args[0])] + list(args[1:]))

    def test_a_fresh_start_is_clean_and_every_query_answers(self):
        d = self.demo()
        d.wait_up()
        qeltest.wait_for(lambda: "master,monitor:read fullurl" in d.output(), 20, what="the monitor's URL line")
        out = d.output()
        self.assertIn("RTSP stream: rtsp://127.0.0.1:8554/webcam", out)
        for alarm in ALARMS:
            self.assertNotIn(alarm, out)
        r = self.tool("qelctl", "query", "getunique:SN=;ID=;")
        self.assertEqual((r.returncode, r.stdout), (0, "sendunique:SN=10001;ID=DEMO-T410;\n"), r.stderr)
        r = self.tool("qel-discover", "-i", "lo", "-t", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^127\.0\.0\.1 mask 255\.255\.255\.0 gateway 127\.0\.0\.2 mac 02:51:01:55:5b:98 "
                                   r".* sn 10001 from 127\.0\.0\.1\n$")
        golden = os.path.join(qeltest.SOURCE, "tests/fixtures/edid/edid_vga_1024x768.bin")
        with open(os.path.join(self.root, EDID), "rb") as f, open(golden, "rb") as g:
            self.assertEqual(f.read(), g.read())
        programs = d.programs()
        self.assertGreaterEqual(len(programs), 3, "supervisor, encoder, ONVIF service")
        self.assertEqual(len(self.lock_files()), 1)
        # Ctrl-C: everything it started ends, and so does the lock.
        self.assertTrue(d.stop())
        self.assertEqual(d.p.returncode, 0)
        self.assertEqual([p for p in programs if qeltest.proc_state(p) not in (None, "Z")], [])
        self.assertEqual(self.lock_files(), [])

    def test_a_second_start_is_refused_and_touches_nothing(self):
        first = self.demo()
        master = first.wait_up()
        log = os.path.join(self.root, "sim", "onvif_server.log")
        qeltest.wait_for(lambda: os.path.getsize(log) > 0, 10, what="the ONVIF log")
        with open(log, "rb") as f:
            head = f.read()
        other = os.path.join(self.tmp, "other")
        for args, env in (((), None), (("--fresh",), None), ((), {"QEL_DEMO_ROOT": other})):
            with self.subTest(args=args, env=env):
                e = dict(os.environ, QEL_DEMO_ROOT=self.root, QEL_DEMO_BUILD=qeltest.BUILD)
                e.update(env or {})
                r = subprocess.run([RUN] + list(args), capture_output=True, text=True, timeout=60, env=e)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(r.stderr, "scripts/run: the demo already runs on this host (root: %s); stop it "
                                           "first (Ctrl-C where it runs)\n" % self.root)
                self.assertEqual(r.stdout, "")
        self.assertFalse(os.path.exists(other))
        self.assertTrue(os.path.exists(os.path.join(self.root, "mnt/apps/configFile/qelcfgEnc.system2")))
        with open(log, "rb") as f:
            self.assertTrue(f.read().startswith(head), "the running demo's ONVIF log is kept")
        self.assertEqual(first.master(), master)
        self.assertIsNotNone(stream_url())

    def test_reboot_and_factory_reset_bring_the_appliance_up_again(self):
        d = self.demo()
        master = d.wait_up()
        self.assertEqual(self.tool("qelctl", "video", "kbps=1234").returncode, 0)
        self.assertEqual(self.tool("qelctl", "reboot").returncode, 0)
        master = d.wait_up(other_than=master)
        self.assertIn("scripts/run: reboot: the board comes up again", d.output())
        self.assertTrue(self.tool("qelctl", "get-poweron").stdout.startswith("poweron=2\n"))
        self.assertIn("video kbps=1234 ", self.tool("qelctl", "get-settings").stdout)
        with open(os.path.join(self.root, "sim", "actions.log")) as f:
            self.assertIn("/sbin/reboot -f", f.read())

        self.assertEqual(self.tool("qelctl", "factory-reset").returncode, 0)
        d.wait_up(other_than=master)
        self.assertIn("scripts/run: factory reset: the board comes up from a new demo root with the default settings",
                      d.output())
        self.assertTrue(self.tool("qelctl", "get-poweron").stdout.startswith("poweron=1\n"))
        self.assertIn("video kbps=2500 ", self.tool("qelctl", "get-settings").stdout)
        self.assertEqual(self.tool("qelctl", "query", "getunique:SN=;").stdout, "sendunique:SN=10001;\n")
        self.assertEqual(len(d.programs()), 3, "one supervisor, its encoder and the ONVIF service")

    def test_its_own_settings_are_checked_before_anything_is_made(self):
        cases = [
            ([], {"QEL_DEMO_UDP": "5000"}, "QEL_DEMO_UDP=5000: give IPV4ADDRESS:PORT"),
            ([], {"QEL_DEMO_UDP": "127.0.0.1:70000"}, "QEL_DEMO_UDP=127.0.0.1:70000: give IPV4ADDRESS:PORT"),
            ([], {"QEL_DEMO_UDP": "10.0.0.010:5000"}, "give IPV4ADDRESS:PORT"),
            ([], {"QEL_DEMO_RTMP": "http://x/live/k"}, "QEL_DEMO_RTMP must be an rtmp:// URL"),
            ([], {"QEL_DEMO_UDP": "127.0.0.1:5000", "QEL_DEMO_RTMP": "rtmp://x/live/k"}, "not both"),
            (["--fersh"], {}, "unknown option --fersh"),
        ]
        for args, env, why in cases:
            with self.subTest(args=args, env=env):
                r = subprocess.run([RUN] + args, capture_output=True, text=True, timeout=60,
                                   env=dict(os.environ, QEL_DEMO_ROOT=self.root, QEL_DEMO_BUILD=qeltest.BUILD, **env))
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(why, r.stderr)
                self.assertFalse(os.path.exists(self.root))
                self.assertEqual(self.lock_files(), [])


if __name__ == "__main__":
    unittest.main()
