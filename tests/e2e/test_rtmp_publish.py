"""qelEnc.slave publishing RTMP to a real nginx with its RTMP module, started
by the test on loopback with its own configuration in a temp dir and
recording every stream: the recording plays with H.264 and AAC, a restarted
server gets a new session that plays from its start, and a server that
cannot be reached costs each attempt at most the connect time-out."""
import glob
import json
import os
import re
import signal
import socket
import subprocess
import shutil
import tempfile

import qeltest

KEY = "SeCrEtKey42"
PORT = 1935


def listening(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class Nginx:
    """nginx with the RTMP module; every published stream is recorded to
    record_dir."""

    def __init__(self, record_dir, port=PORT):
        self.dir = tempfile.mkdtemp(prefix="qelnginx-")
        self.record_dir = record_dir
        self.port = port
        os.makedirs(record_dir, exist_ok=True)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                    "daemon off; master_process off; pid %s/nginx.pid;\n"
                    "error_log %s/error.log info;\n"
                    "events { worker_connections 64; }\n"
                    "rtmp { server { listen 127.0.0.1:%d;\n"
                    "  application live { live on; record all; record_path %s; } } }\n"
                    % (self.dir, self.dir, port, record_dir))
        self.p = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf, "-e", os.path.join(self.dir, "error.log")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        qeltest.wait_for(lambda: self.p.poll() is None and listening(port) or self.p.poll() is not None, 10,
                         what="nginx to listen")
        if self.p.poll() is not None:
            raise AssertionError("nginx ended: " + self.log())

    def log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def recording(record_dir):
    files = glob.glob(os.path.join(record_dir, KEY + "*.flv"))
    return files[0] if len(files) == 1 else None


def recorded_more_than(record_dir, size):
    f = recording(record_dir)
    return f if f and os.path.getsize(f) > size else None


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,width,height,sample_rate,channels", "-of", "json", path],
                         capture_output=True, text=True, timeout=30)
    return {s["codec_type"]: s for s in json.loads(out.stdout or "{}").get("streams", [])}


def video_packets(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts,flags",
                          "-of", "csv=p=0", path], capture_output=True, text=True, timeout=30).stdout.split()
    return [(int(p.split(",")[0]), p.split(",")[1]) for p in out if p.split(",")[0].isdigit()]


class RtmpPublish(qeltest.E2ETest):
    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)
        self.servers = []

    def tearDown(self):
        for n in self.servers:
            n.stop()
        super().tearDown()

    def nginx(self, name):
        n = Nginx(self.root.p("sim/" + name))
        self.servers.append(n)
        return n

    def configure(self, url, audio=1):
        self.root.write_config({"video_std": "XGA", "video_bit_rate": 2000, "video_frame_rate": 25,
                                "intra_frame_interval": 25, "network": "rtmp", "url": url,
                                "audio_enable": audio})

    def stop_encoder(self, enc):
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)

    def assert_plays_from_its_start(self, path, min_frames):
        streams = probe(path)
        self.assertEqual(streams.get("video", {}).get("codec_name"), "h264", streams)
        self.assertEqual((streams["video"]["width"], streams["video"]["height"]), (1024, 768))
        self.assertEqual(streams.get("audio", {}).get("codec_name"), "aac", streams)
        self.assertEqual((streams["audio"]["sample_rate"], streams["audio"]["channels"]), ("44100", 2))
        decode = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                 "stream=codec_type,nb_read_frames", "-of", "csv=p=0", path],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(decode.stderr, "", "the recording decodes without errors")
        pkts = video_packets(path)
        self.assertGreaterEqual(len(pkts), min_frames)
        self.assertTrue(pkts[0][1].startswith("K"), "the recording starts with a key frame")
        steps = [b[0] - a[0] for a, b in zip(pkts, pkts[1:])]
        self.assertTrue(all(s > 0 for s in steps), steps)
        # Every picture of the session is there: the counter the simulated
        # input draws runs on by one.
        numbers = [qeltest.frame_number(p, 1024) for p in qeltest.decode_gray(path, 1024, 768, every_picture=True)]
        self.assertGreaterEqual(len(numbers), min_frames)
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))), numbers)

    def assert_key_never_shown(self, enc):
        for text in (enc.output(), enc.errors()):
            self.assertNotIn(KEY, text)

    def test_recording_plays_with_h264_and_aac(self):
        srv = self.nginx("rec")
        self.configure("rtmp://127.0.0.1:%d/live/%s" % (PORT, KEY))
        enc = self.start("qelEnc.slave")
        qeltest.wait_for(lambda: recorded_more_than(srv.record_dir, 100000), 40, what="a recording of ~75 pictures")
        self.stop_encoder(enc)
        srv.stop()
        self.assert_plays_from_its_start(recording(srv.record_dir), 50)
        self.assert_key_never_shown(enc)

    def test_restarted_server_gets_new_sequence_headers(self):
        first = self.nginx("rec1")
        self.configure("rtmp://127.0.0.1:%d/live/%s" % (PORT, KEY))
        enc = self.start("qelEnc.slave")
        qeltest.wait_for(lambda: recorded_more_than(first.record_dir, 60000), 40, what="the first recording")
        first.stop()
        enc.wait_output(r"rtmpsender_write\(\) failed, ret = [56]", 20)
        second = self.nginx("rec2")
        qeltest.wait_for(lambda: recorded_more_than(second.record_dir, 100000), 60, what="the second recording")
        self.stop_encoder(enc)
        second.stop()
        self.assert_plays_from_its_start(recording(first.record_dir), 30)
        self.assert_plays_from_its_start(recording(second.record_dir), 50)
        self.assert_key_never_shown(enc)

    def test_unreachable_server_ends_each_attempt_by_the_connect_timeout(self):
        # 10.99.0.2 sits behind a veth pair of this namespace with a fixed
        # neighbour entry and no host: every packet to it is dropped.
        def ip(*args):
            subprocess.run(["ip"] + list(args), check=True)

        ip("link", "add", "qeldrop0", "type", "veth", "peer", "name", "qeldrop1")
        self.addCleanup(subprocess.run, ["ip", "link", "del", "qeldrop0"], check=False, stderr=subprocess.DEVNULL)
        ip("addr", "add", "10.99.0.1/24", "dev", "qeldrop0")
        ip("link", "set", "qeldrop0", "up")
        ip("link", "set", "qeldrop1", "up")
        ip("neigh", "add", "10.99.0.2", "lladdr", "02:00:00:00:00:09", "dev", "qeldrop0", "nud", "permanent")

        cases = [("nothing listening", "127.0.0.1", r"failed to connect socket\. 111 "),
                 ("packets dropped", "10.99.0.2", r"failed to connect socket\. 110 \(Connection timed out\)")]
        for what, host, line in cases:
            with self.subTest(what):
                self.configure("rtmp://%s:%d/live/%s" % (host, PORT, KEY), audio=1)
                enc = self.start("qelEnc.slave")
                enc.wait_output(r"all threads initialised", 20)
                # The kernel would wait about two minutes for an unanswered
                # connect; several attempts end long before that, each by the
                # publisher's own time-out.
                qeltest.wait_for(lambda: len(re.findall(line, enc.errors())) >= 2, 40,
                                 what="two failed connect attempts (%s)" % what)
                self.assertGreaterEqual(enc.output().count("rtmpsender_write() failed, ret = 5"), 2)
                # The encoder was never held: it stops in order in the middle of an attempt.
                self.stop_encoder(enc)
                self.assert_key_never_shown(enc)
                self.procs.remove(enc)
                enc.stop()
