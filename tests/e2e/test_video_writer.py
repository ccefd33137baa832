"""qelEnc.slave takes live video changes from the supervisor's FIFO the way
the supervisor sends them: one 44-byte record in one write."""
import os
import signal
import struct
import unittest

import qeltest


def live_change(kbps=0, fps=0, idr=0, msg_type=512):
    return struct.pack("<4si9i", b"qelf", msg_type, 36, kbps, fps, idr, 0, 0, 0, 0, 0)


class LiveVideoChanges(qeltest.E2ETest):
    config = {"video_std": "XGA", "network": "udp", "ip": "127.0.0.1", "port": 5100,
              "video_bit_rate": 1000, "video_frame_rate": 30, "intra_frame_interval": 30}

    def start_encoder(self):
        self.fifo = self.root.mkfifo("dev/shm/fifo_m2s_video")
        self.root.mkfifo("dev/shm/fifo_m2s_dynamicset")
        enc = self.start("qelEnc.slave")
        enc.wait_output(r"all threads initialised")
        return enc

    def send(self, record):
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            self.assertEqual(os.write(fd, record), len(record))
        finally:
            os.close(fd)

    def test_frame_rate_change_is_applied_and_odd_messages_are_dropped(self):
        enc = self.start_encoder()
        self.send(live_change(msg_type=256, fps=10))
        enc.wait_output(r"Invalid Fifo Message\(type=256\), readlen=44, just drop")
        self.send(live_change(fps=15))
        enc.wait_output(r"fps change to 15, delta change to 66666")
        self.assertNotIn("fps change to 10", enc.output())
        self.assertTrue(enc.alive())
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)

    def test_a_change_the_encoder_refuses_ends_the_encoder_with_status_1(self):
        enc = self.start_encoder()
        self.send(live_change(fps=100))  # above the encoder's 85 frames/s
        self.assertEqual(enc.wait(), 1)
        self.assertIn("video thread exited with EXIT_FAILURE", enc.output())
        self.assertIn("exit status 1", enc.output())

    def test_without_the_fifo_the_encoder_runs_without_live_changes(self):
        enc = self.start("qelEnc.slave")
        enc.wait_output(r"all threads initialised")
        self.assertIn("open videofifo", enc.errors())
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)


if __name__ == "__main__":
    unittest.main()
