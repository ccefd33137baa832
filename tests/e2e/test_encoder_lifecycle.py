"""qelEnc.slave on a temporary board root: where its parameters come from,
and how it ends."""
import os
import signal
import unittest

import qeltest


class EncoderLifecycle(qeltest.E2ETest):
    config = {"video_std": "XGA", "network": "udp", "ip": "127.0.0.1", "port": 5100,
              "video_bit_rate": 3000, "video_frame_rate": 30, "intra_frame_interval": 30}

    def test_sigint_ends_with_status_0_and_parameters_come_from_the_file(self):
        enc = self.start("qelEnc.slave")
        enc.wait_output(r"all threads initialised")
        out = enc.output()
        self.assertIn("video_std = 18, videoStdString = XGA", out)
        self.assertRegex(out, r"network = 4\b")
        self.assertRegex(out, r"video_bit_rate = 3000000\b")
        self.assertRegex(out, r"video_frame_rate = 30000\b")
        self.assertIn("numThreads = 5", out)
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)
        self.assertIn("exit status 0", enc.output())

    def test_command_line_only_when_the_old_file_alone_exists(self):
        os.remove(self.root.p("mnt/apps/configFile/qelcfgEnc.system2"))
        self.root.write("mnt/apps/configFile/qelcfgEnc.system", "old\n")
        enc = self.start("qelEnc.slave", ["-r", "SVGA", "-b", "1500", "-f", "25", "-n", "rtsp"])
        enc.wait_output(r"all threads initialised")
        out = enc.output()
        self.assertIn("videobitrate = 1500000", out)
        self.assertIn("resolution = SVGA, videoStd = 17", out)
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)

    def test_no_configuration_runs_on_defaults(self):
        os.remove(self.root.p("mnt/apps/configFile/qelcfgEnc.system2"))
        enc = self.start("qelEnc.slave")
        enc.wait_output(r"all threads initialised")
        self.assertIn("open /mnt/apps/configFile/qelcfgEnc.system2 failed", enc.errors())
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)

    def test_board_type_from_version_ini_and_board_9_has_no_audio(self):
        os.remove(self.root.p("proc/qelvanta/version"))
        self.root.write("root/version.ini", "KernelVersion_Major=2\nBoardtype=9\n")
        self.root.write_config({"video_std": "XGA", "audio_enable": "1"})
        enc = self.start("qelEnc.slave")
        enc.wait_output(r"all threads initialised")
        self.assertIn("board type 9", enc.output())
        self.assertIn("numThreads = 5", enc.output())
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)

    def test_no_board_files_default_to_board_3(self):
        os.remove(self.root.p("proc/qelvanta/version"))
        enc = self.start("qelEnc.slave")
        enc.wait_output(r"all threads initialised")
        self.assertIn("boardtype error! ", enc.output())
        self.assertIn("board type 3", enc.output())
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)


if __name__ == "__main__":
    unittest.main()
