"""The rtsp library served by tools/rtsp_test_server and played by real players:
ffprobe, ffmpeg and GStreamer's rtspsrc, over UDP and TCP."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import qeltest

BUILD = os.environ.get("QEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SERVER = os.path.join(BUILD, "bin", "rtsp_test_server")


run = qeltest.run


def make_media(d):
    video = os.path.join(d, "v.h264")
    audio = os.path.join(d, "a.aac")
    big = os.path.join(d, "big.h264")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=30", "-t", "4",
         "-c:v", "libx264", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p", "-f", "h264", video])
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2",
         "-t", "4", "-c:a", "aac", "-f", "adts", audio])
    # A still noise picture at high quality: key frames far above 600000 bytes.
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "nullsrc=size=1280x720:rate=5",
         "-vf", "noise=alls=60", "-t", "2", "-c:v", "libx264", "-qp", "22", "-bf", "0", "-g", "5",
         "-pix_fmt", "yuv420p", "-f", "h264", big])
    return video, audio, big


class Server:
    def __init__(self, *args):
        self.proc = subprocess.Popen([SERVER, "-p", "0"] + list(args), stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"url: rtsp://[^:/]+:(\d+)/(\S+)", line)
        if not m:
            self.stop()
            raise RuntimeError("no URL from the server: %r" % line)
        self.url = "rtsp://127.0.0.1:%s/%s" % (m.group(1), m.group(2))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@unittest.skipUnless(shutil.which("ffprobe") and os.path.exists(SERVER), "needs ffmpeg and the test server")
class RtspLibraryWithPlayers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="rtsp_lib_")
        cls.video, cls.audio, cls.big = make_media(cls.dir)
        cls.av = Server("-n", "webcam", "-v", cls.video, "-a", cls.audio, "-f", "30")

    @classmethod
    def tearDownClass(cls):
        cls.av.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_ffprobe_sees_h264_and_aac_over_udp_and_tcp(self):
        for transport in ("udp", "tcp"):
            r = run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                     "stream=codec_name,width,height,sample_rate,channels", "-of", "compact", self.av.url])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("codec_name=aac|sample_rate=48000|channels=2", r.stdout, transport)
            self.assertIn("codec_name=h264|width=640|height=360", r.stdout, transport)

    def test_a_url_with_a_query_serves_the_stream(self):
        r = run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                 "-of", "compact", self.av.url + "?substream=1"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("codec_name=h264", r.stdout)

    def test_ffmpeg_records_frames_one_frame_time_apart_without_decode_errors(self):
        for transport in ("tcp", "udp"):
            qeltest.check_rtsp_recording(self, self.av.url, transport, 3, 30, 60, self.dir)

    @unittest.skipUnless(shutil.which("gst-launch-1.0"), "needs GStreamer")
    def test_gstreamer_plays_over_udp_and_tcp(self):
        qeltest.check_gstreamer_plays(self, self.av.url, 60)

    def test_two_clients_at_once(self):
        outs = [os.path.join(self.dir, "two_%d.mkv" % i) for i in range(2)]
        procs = [subprocess.Popen(["ffmpeg", "-v", "error", "-rtsp_transport", t, "-i", self.av.url, "-t", "2",
                                   "-c", "copy", "-y", o], stderr=subprocess.PIPE, text=True)
                 for t, o in zip(("tcp", "udp"), outs)]
        for p in procs:
            _, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, err)
        for o in outs:
            p = run(["ffprobe", "-v", "error", "-select_streams", "v", "-count_packets", "-show_entries",
                     "stream=nb_read_packets", "-of", "csv=p=0", o])
            # Copying starts at a key frame (one a second): at least one second of frames.
            self.assertGreater(int(p.stdout.strip()), 25)

    def test_key_frames_far_above_512_kib_arrive_whole(self):
        srv = Server("-n", "big", "-v", self.big, "-f", "5")
        try:
            out = os.path.join(self.dir, "big.mkv")
            r = run(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", srv.url, "-t", "2",
                     "-c", "copy", "-y", out])
            self.assertEqual(r.returncode, 0, r.stderr)
            p = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=size,flags",
                     "-of", "csv=p=0", out])
            keys = [int(line.split(",")[0]) for line in p.stdout.split() if "K" in line]
            self.assertTrue(keys and min(keys) > 600000, keys)
            d = run(["ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"])
            self.assertEqual(d.stderr.strip(), "")
        finally:
            srv.stop()


if __name__ == "__main__":
    unittest.main()
