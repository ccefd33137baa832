"""qelEnc.slave with network "rtsp": the stream it serves on 8554, played by
ffprobe, ffmpeg, GStreamer and a raw RTSP client, and the URL it reports to
the supervisor on info2master."""
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

import qeltest

URL = "rtsp://127.0.0.1:8554/webcam"
FPS = 25


run = qeltest.run


class RtspClient:
    """One RTSP connection; media interleaved on it (channels 0-1, 2-3, ...)."""

    def __init__(self, url=URL):
        self.url = url
        self.sock = socket.create_connection(("127.0.0.1", 8554), timeout=5)
        self.buf = b""
        self.cseq = 0
        self.session = None

    def request(self, method, url, headers=""):
        self.cseq += 1
        req = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s" % (method, url, self.cseq, headers)
        if self.session:
            req += "Session: %s\r\n" % self.session
        self.sock.sendall((req + "\r\n").encode())
        while True:
            # Skip interleaved packets in front of the answer.
            while self.buf.startswith(b"$"):
                self._need(4)
                n = struct.unpack(">H", self.buf[2:4])[0]
                self._need(4 + n)
                self.buf = self.buf[4 + n:]
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0 and not self.buf.startswith(b"$"):
                break
            self._more()
        head = self.buf[:end + 4].decode()
        self.buf = self.buf[end + 4:]
        m = re.search(r"Content-Length:\s*(\d+)", head)
        n = int(m.group(1)) if m else 0
        self._need(n)
        body = self.buf[:n].decode()
        self.buf = self.buf[n:]
        m = re.search(r"Session:\s*([^;\r]+)", head)
        if m:
            self.session = m.group(1).strip()
        return int(head.split()[1]), head, body

    def play_video(self):
        status, _, sdp = self.request("DESCRIBE", self.url, "Accept: application/sdp\r\n")
        assert status == 200, status
        tracks = re.findall(r"m=(\w+).*?a=control:(\S+)", sdp, re.S)
        video = [c for kind, c in tracks if kind == "video"][0]
        status, head, _ = self.request("SETUP", self.url + "/" + video,
                                       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        assert status == 200, head
        status, _, _ = self.request("PLAY", self.url, "Range: npt=0.000-\r\n")
        assert status == 200

    def rtp(self):
        """The next RTP packet on channel 0."""
        while True:
            self._need(4)
            if not self.buf.startswith(b"$"):
                raise AssertionError("unexpected bytes %r" % self.buf[:40])
            ch = self.buf[1]
            n = struct.unpack(">H", self.buf[2:4])[0]
            self._need(4 + n)
            pkt = self.buf[4:4 + n]
            self.buf = self.buf[4 + n:]
            if ch == 0:
                return pkt

    def _more(self):
        d = self.sock.recv(65536)
        if not d:
            raise AssertionError("connection closed")
        self.buf += d

    def _need(self, n):
        while len(self.buf) < n:
            self._more()

    def close(self):
        self.sock.close()


@unittest.skipUnless(shutil.which("ffprobe"), "needs ffmpeg")
class RtspStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not qeltest.in_netns():
            raise unittest.SkipTest("needs its own network namespace (port 8554)")
        cls.dir = tempfile.mkdtemp(prefix="rtsp_stream_")
        cls.root = qeltest.BoardRoot(3, {"video_std": "XGA", "network": "rtsp", "ip": "127.0.0.1", "port": 8554,
                                         "video_bit_rate": 2000, "video_frame_rate": FPS,
                                         "intra_frame_interval": FPS, "audio_enable": 1})
        fifo = cls.root.mkfifo("dev/shm/info2master")
        # The encoder writes the record only while someone reads the FIFO.
        cls.info = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        cls.enc = qeltest.Proc(cls.root, "qelEnc.slave")
        cls.enc.wait_output(r"using url", timeout=15, stream="err")

    @classmethod
    def tearDownClass(cls):
        cls.enc.stop()
        os.close(cls.info)
        cls.root.cleanup()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def probe(self, url, transport):
        r = run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                 "stream=codec_name,width,height,sample_rate,channels", "-of", "compact", url])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_reported_url_and_stream_url_show_h264_and_aac_over_udp_and_tcp(self):
        data = qeltest.read_fifo(self.info, 140, 15, what="the URL record on info2master")
        tag, length = struct.unpack("<II", data[:8])
        self.assertEqual((tag, length), (0x00616267, 140))
        reported = data[12:140].split(b"\0")[0].decode()
        self.assertEqual(reported, URL)
        for url in (reported, URL + "?substream=1"):
            for transport in ("udp", "tcp"):
                out = self.probe(url, transport)
                self.assertIn("codec_name=h264|width=1024|height=768", out, (url, transport))
                self.assertIn("codec_name=aac|sample_rate=44100|channels=2", out, (url, transport))

    def test_ffmpeg_records_the_capture_times_without_decode_errors(self):
        # 25 pictures a second from the 60 Hz input: the time stamps are
        # those of the input pictures taken, whole input periods apart.
        qeltest.check_rtsp_recording(self, URL, "tcp", 5, FPS, 3 * FPS, self.dir, input_period=90000 // 60)

    @unittest.skipUnless(shutil.which("gst-launch-1.0"), "needs GStreamer")
    def test_gstreamer_plays_over_udp_and_tcp(self):
        qeltest.check_gstreamer_plays(self, URL, 30, decode=True)

    def test_two_clients_share_one_source_and_a_teardown_leaves_the_other_playing(self):
        a, b = RtspClient(), RtspClient()
        try:
            a.play_video()
            b.play_video()
            ssrc_a = a.rtp()[8:12]
            ssrc_b = b.rtp()[8:12]
            # One source and one sink for both: the same RTP stream.
            self.assertEqual(ssrc_a, ssrc_b)
            status, _, _ = a.request("TEARDOWN", URL)
            self.assertEqual(status, 200)
            frames = 0
            while frames < FPS:  # one more second of access units
                pkt = b.rtp()
                self.assertEqual(pkt[8:12], ssrc_b)
                frames += (pkt[1] & 0x80) != 0
        finally:
            a.close()
            b.close()


if __name__ == "__main__":
    unittest.main()
