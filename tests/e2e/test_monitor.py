"""The supervisor's monitor thread with the real encoder as its child: the
heartbeat line pulses on the simulated GPIO (the status line is set), and
the full RTSP URL that the encoder reports on info2master reaches the
supervisor's encoder record."""
import os
import re
import unittest

import qeltest

CONFIG = {"video_std": "XGA", "video_bit_rate": 1000, "video_frame_rate": 25, "intra_frame_interval": 25,
          "network": "rtsp", "ip": "0.0.0.0", "port": 8554, "audio_compress": 0}


class MonitorThread(qeltest.E2ETest):
    config = CONFIG

    def setUp(self):
        qeltest.need_netns(self)
        super().setUp()
        appdir = self.root.p("mnt/apps/dm365_encode")
        os.makedirs(appdir, exist_ok=True)
        os.symlink(os.path.join(qeltest.BIN, "qelEnc.slave"), os.path.join(appdir, "qelEnc.slave"))
        self.master = qeltest.Proc(self.root, "qelEnc.master", cwd=appdir)
        self.procs.append(self.master)

    def gpio_sets(self):
        path = self.root.p("sim/gpio.log")
        if not os.path.exists(path):
            return []
        return [tuple(l.split()[1:]) for l in self.root.read("sim/gpio.log").splitlines()]

    def test_heartbeat_and_the_encoders_url(self):
        m = self.master.wait_output(r"master,monitor:read fullurl=\[(rtsp://[^\]]*)\]\n", 60)
        self.assertRegex(m.group(1), r"^rtsp://[0-9.]+:8554/webcam$")
        self.assertIn("master,monitor:read info[0]=616267 size=140 \n", self.master.output())
        self.assertNotIn("type size error", self.master.output())
        # The pulses go on: 1 then 0 on line 32, the status line 40 at 1.
        qeltest.wait_for(lambda: self.gpio_sets().count(("32", "1")) >= 4, 30, what="four heartbeat pulses")
        sets = [s for s in self.gpio_sets() if s[0] in ("32", "40")]
        self.assertEqual(sets[0], ("40", "1"))
        beats = [v for p, v in sets if p == "32"]
        self.assertEqual(beats[:8], ["1", "0"] * 4)
        with open(self.root.p("sim/gpio"), "rb") as f:
            self.assertEqual(f.read()[40], 1)


if __name__ == "__main__":
    unittest.main()
