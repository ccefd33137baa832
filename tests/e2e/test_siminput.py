"""qel-siminput sets the simulated input the way an operator's script does."""
import os
import subprocess
import tempfile
import unittest

TOOL = os.path.join(os.environ.get("QEL_BUILD_DIR", "build"), "bin", "qel-siminput")


def scenario(root):
    keys = {}
    with open(os.path.join(root, "sim", "input")) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            keys[k] = v
    return keys


class SimInputTool(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, *args):
        return subprocess.run([TOOL, self.root, *args], capture_output=True, text=True)

    def test_modes_and_loss(self):
        cases = [
            (["hdmi", "1920x1080p60"], {"family": "hdmi", "width": "1920", "height": "1080", "refresh": "60", "interlaced": "0"}),
            (["vga", "1024x768@60"], {"family": "vga", "width": "1024", "height": "768", "refresh": "60"}),
            (["sdi", "1920x1080i50"], {"family": "sdi", "interlaced": "1", "refresh": "50"}),
            (["hdmi", "1280x720", "--still-auto=3", "--free-run=0"], {"width": "1280", "refresh": "60", "still_auto": "3", "free_run": "0"}),
        ]
        for args, want in cases:
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 0, r.stderr)
            got = scenario(self.root)
            self.assertEqual(got["signal"], "1")
            for k, v in want.items():
                self.assertEqual(got[k], v, (args, k))
        r = self.run_tool("none")
        self.assertEqual(r.returncode, 0, r.stderr)
        got = scenario(self.root)
        self.assertEqual(got["signal"], "0")
        self.assertEqual(got["width"], "1280", "the timing stays for the signal's return")
        self.assertEqual(got["still_auto"], "3")
        r = self.run_tool("show")
        self.assertIn("signal=0", r.stdout)

    def test_bad_arguments_change_nothing(self):
        self.assertEqual(self.run_tool("hdmi", "1920x1080p60").returncode, 0)
        for args in (["hdmi", "big"], ["hdmi", "1920x1080p0"], ["tv", "1280x720"], ["none", "--colour=red"],
                     ["hdmi", "1280x720", "--source=http://x"]):
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("usage", r.stderr)
        self.assertEqual(scenario(self.root)["width"], "1920")


if __name__ == "__main__":
    unittest.main()
