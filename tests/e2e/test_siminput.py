"""qel-siminput sets the simulated input the way an operator's script does."""
import os
import subprocess
import tempfile
import unittest

TOOL = os.path.abspath(os.path.join(os.environ.get("QEL_BUILD_DIR", "build"), "bin", "qel-siminput"))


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
        os.makedirs(os.path.join(self.root, "proc", "qelvanta"))
        with open(os.path.join(self.root, "proc", "qelvanta", "version"), "w") as f:
            f.write("Version:2.6;Boardtype:3\n")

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

    def test_a_root_without_a_board_and_unreadable_files_are_refused(self):
        typo = self.root + "-typo"
        r = subprocess.run([TOOL, typo, "hdmi", "1920x1080p60"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("holds no board", r.stderr)
        self.assertFalse(os.path.exists(typo), "no new tree")
        for opt in ("--source=file:/nonexistent/clip.y4m", "--wav=/nonexistent/tone.wav"):
            r = self.run_tool("hdmi", "1280x720", opt)
            self.assertEqual(r.returncode, 2, opt)
            self.assertIn("cannot read /nonexistent/", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "sim", "input")))
        # A file named from here is kept by its absolute path: the encoder
        # reads it from a directory of its own.
        with open(os.path.join(self.root, "clip.y4m"), "w") as f:
            f.write("YUV4MPEG2 W16 H16\n")
        r = subprocess.run([TOOL, self.root, "hdmi", "1280x720", "--source=file:clip.y4m"], capture_output=True,
                           text=True, cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(scenario(self.root)["source"], "file:" + os.path.realpath(os.path.join(self.root, "clip.y4m")))


if __name__ == "__main__":
    unittest.main()
