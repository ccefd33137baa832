"""qelEnc.slave in UDP mode, watched the way an operator would: ffmpeg and
ffprobe on the stream, the demand client registering a port, a multicast
receiver in a second network namespace, and a taken demand port."""
import os
import signal
import socket
import struct
import subprocess
import time
import unittest

import qeltest

DEMAND = os.path.join(qeltest.BIN, "qel-demand")
TICKS = 90000  # the transport stream's clock, per second


def udp_port_bound(port):
    with open("/proc/net/udp") as f:
        return any(len(l.split()) > 1 and l.split()[1].endswith(":%04X" % port) for l in f)


def udp_socket(port, host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, port))
    s.settimeout(0.2)
    return s


def datagram_within(sock, seconds):
    """Length of the first datagram that arrives within `seconds`, or None."""
    sock.settimeout(seconds)
    try:
        return len(sock.recv(2048))
    except socket.timeout:
        return None


def quiet_for(sock, seconds, deadline=5.0):
    """True once `seconds` pass without a datagram (within `deadline`)."""
    return qeltest.wait_for(lambda: datagram_within(sock, seconds) is None, deadline, interval=0,
                            what="the stream to stop")


def pmt_streams(path):
    """(stream type, PID) of every elementary stream that the first PMT of a
    transport stream file lists; the PAT's first programme names its PID."""
    with open(path, "rb") as f:
        data = f.read()
    pmt_pid = None
    for i in range(0, len(data) - 187, 188):
        pkt = data[i:i + 188]
        if pkt[0] != 0x47 or not pkt[1] & 0x40:
            continue
        pid = ((pkt[1] & 0x1F) << 8) | pkt[2]
        at = 4 + (1 + pkt[4] if pkt[3] & 0x20 else 0)
        sec = pkt[at + 1 + pkt[at]:]  # behind the pointer field
        if pid == 0 and sec[0] == 0x00:
            pmt_pid = ((sec[10] & 0x1F) << 8) | sec[11]
        elif pid == pmt_pid and sec[0] == 0x02:
            end = 3 + (((sec[1] & 0x0F) << 8) | sec[2]) - 4  # before the CRC
            pos = 12 + (((sec[10] & 0x0F) << 8) | sec[11])
            streams = []
            while pos + 5 <= end:
                streams.append((sec[pos], ((sec[pos + 1] & 0x1F) << 8) | sec[pos + 2]))
                pos += 5 + (((sec[pos + 3] & 0x0F) << 8) | sec[pos + 4])
            return streams
    return None


def probed_streams(path):
    """The codec of each stream ffprobe finds in a file, in stream order."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=index,codec_name", "-of", "csv=p=0", path],
                       capture_output=True, text=True, timeout=60)
    return [codec for _, codec in sorted({tuple(line.split(",")[:2]) for line in r.stdout.split()})]


def demand(verb, port):
    r = subprocess.run([DEMAND, verb, str(port)], capture_output=True, text=True, timeout=10)
    return r.returncode, (r.stdout.splitlines() or [""])[0]  # the reply; its meaning follows


class UdpStream(qeltest.E2ETest):
    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)

    def configure(self, ip, port):
        self.root.write_config({"video_std": "XGA", "video_bit_rate": 2000, "video_frame_rate": 30,
                                "intra_frame_interval": 30, "network": "udp", "ip": ip, "port": port,
                                "audio_enable": 0})

    def stop_encoder(self, enc):
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)

    def test_unicast_stream_records_and_probes_as_h264_on_pid_100(self):
        port = 5100
        self.configure("127.0.0.1", port)
        out = self.root.p("sim/rec.ts")
        rec = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-y", "-analyzeduration", "500000",
                                "-i", "udp://127.0.0.1:%d?timeout=15000000" % port, "-t", "5", "-c", "copy", out],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            qeltest.wait_for(lambda: udp_port_bound(port), 10, what="ffmpeg to listen")
            enc = self.start("qelEnc.slave")
            rec_out, _ = rec.communicate(timeout=40)
        finally:
            if rec.poll() is None:
                rec.kill()
                rec.wait()
        self.assertEqual(rec.returncode, 0, rec_out)
        # The live stream as sent: the programme's own PIDs.
        probe = subprocess.run(["ffprobe", "-v", "error", "-analyzeduration", "500000", "-f", "mpegts",
                                "-i", "udp://127.0.0.1:%d?timeout=10000000" % port, "-show_entries",
                                "stream=id,codec_name,width,height,r_frame_rate", "-of", "compact"],
                               capture_output=True, text=True, timeout=30)
        self.stop_encoder(enc)
        self.assertIn("codec_name=h264|width=1024|height=768|id=0x64|r_frame_rate=", probe.stdout, probe.stderr)
        # (ffprobe's r_frame_rate is its guess of the finest rate that gives
        # every time step it saw: one late capture below makes it 60/1. The
        # rate is checked on the time stamps themselves, below.)

        # Decoding every frame (ffprobe decodes without re-timing them) gives no error line.
        decode = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v",
                                 "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", out],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(decode.stderr, "", "the recording decodes without errors")
        self.assertGreaterEqual(int((decode.stdout.split() or ["0"])[0]), 100)
        pkts = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts",
                               "-of", "csv=p=0", out], capture_output=True, text=True, timeout=30).stdout.split()
        pts = [int(p.strip(",")) for p in pkts if p.strip(",").isdigit()]
        self.assertGreaterEqual(len(pts), 100)
        steps = [b - a for a, b in zip(pts, pts[1:])]
        self.assertTrue(all(s > 0 for s in steps), steps)
        # 30 frames/s from the 60 Hz input: every other input picture.
        qeltest.check_frame_clock(self, steps, TICKS // 60, TICKS // 30)
        # No picture lost on the way: the counter the simulated input draws
        # into every picture runs on by one through the whole recording.
        # Each decoded picture once, whatever its time stamp: a late capture is a
        # longer time step (checked by the timing test), not a lost picture.
        numbers = [qeltest.frame_number(p, 1024) for p in qeltest.decode_gray(out, 1024, 768, every_picture=True)]
        self.assertGreaterEqual(len(numbers), 100)
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))), numbers)

    def test_time_stamps_are_the_capture_times_and_the_programme_lists_what_it_carries(self):
        # 30 frames/s from NTSC (60 fields a second) without audio, 25 from
        # PAL (50 fields) with line audio at 32000 Hz. Each recording is taken
        # with a plain socket, so that nothing re-times it.
        cases = ((30, "D1_NTSC", dict(width=720, height=480, refresh=60, interlaced=1), 0),
                 (25, "D1_PAL", dict(width=720, height=576, refresh=50, interlaced=1), 1))
        for fps, std, picture, audio_on in cases:
            with self.subTest(fps=fps, audio=audio_on):
                port = 5140
                self.root.set_input(family="vga", **picture)
                cfg = {"video_std": std, "video_bit_rate": 2000, "video_frame_rate": fps, "intra_frame_interval": fps,
                       "network": "udp", "ip": "127.0.0.1", "port": port, "audio_enable": audio_on,
                       "audio_samplerate": 32000}
                self.root.write_config(cfg)
                out = self.root.p("sim/timing%d.ts" % fps)
                arrivals = []
                started = time.monotonic()
                enc = qeltest.record_udp(port, 6, out, lambda: self.start("qelEnc.slave"), arrivals)
                try:
                    self.stop_encoder(enc)
                finally:
                    enc.stop()  # before the next case binds the same ports
                pkts = qeltest.ts_packet_times(out, positions=True)
                qeltest.check_capture_clock(self, pkts, arrivals, started, ("video", "audio") if audio_on else ("video",))
                pkts = [(kind, t) for kind, t, _ in pkts]
                video = [t for kind, t in pkts if kind == "video"]
                audio = [t for kind, t in pkts if kind == "audio"]
                # The input's picture rate is the frame rate here (a picture
                # is two fields): the encoder's run time is not in the steps.
                period = TICKS // fps
                steps = [b - a for a, b in zip(video, video[1:])]
                self.assertGreater(len(steps), 2 * fps)
                qeltest.check_frame_clock(self, steps, period, period)
                if not audio_on:
                    self.assertEqual(audio, [])
                    self.assertEqual(pmt_streams(out), [(0x1B, 100)], "the PMT lists H.264 alone")
                    self.assertEqual(probed_streams(out), ["h264"])
                    continue
                self.assertEqual(pmt_streams(out), [(0x1B, 100), (0x0F, 102)])
                self.assertEqual(probed_streams(out), ["h264", "aac"])
                # Audio frames 1024 samples apart throughout (to the 45 kHz
                # resolution of the stream's clock): the samples' own clock.
                self.assertGreater(len(audio), 4 * 32000 // 1024)
                qeltest.check_sample_clock(self, audio, 32000, enc.errors())

    def test_on_demand_sends_only_to_a_registered_port(self):
        self.configure("0.0.0.0", 5100)
        enc = self.start("qelEnc.slave")
        rx = udp_socket(5300)
        # A port-0 request gets "illegal port" once the service runs in on-demand mode.
        qeltest.wait_for(lambda: demand("register", 0) == (1, "result=1 mode=0 table=8"), 10,
                         what="the demand service")
        enc.wait_output(r"all threads initialised")
        self.assertIsNone(datagram_within(rx, 1.5), "nothing is sent before a receiver registers")
        self.assertEqual(demand("register", 5300), (0, "result=0 mode=2 table=8"))
        self.assertIsNotNone(datagram_within(rx, 5))
        self.assertEqual(demand("refresh", 5300), (0, "result=0 mode=2 table=8"))
        self.assertEqual(demand("unregister", 5300), (0, "result=0 mode=2 table=8"))
        self.assertTrue(quiet_for(rx, 0.5))
        self.assertEqual(demand("unregister", 5300), (1, "result=4 mode=2 table=8"))
        rx.close()
        self.stop_encoder(enc)

    def test_multicast_reaches_a_second_namespace_but_not_this_host(self):
        ns = "qelrx%d" % os.getpid()
        group, port = "239.1.2.3", 5200

        def ip(*args):
            subprocess.run(["ip"] + list(args), check=True)

        ip("netns", "add", ns)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", ns], check=False)
        ip("link", "add", "qelveth0", "type", "veth", "peer", "name", "qelveth1")
        self.addCleanup(subprocess.run, ["ip", "link", "del", "qelveth0"], check=False, stderr=subprocess.DEVNULL)
        ip("link", "set", "qelveth1", "netns", ns)
        ip("addr", "add", "10.77.0.1/24", "dev", "qelveth0")
        ip("link", "set", "qelveth0", "up")
        ip("route", "add", "224.0.0.0/4", "dev", "qelveth0")
        ip("-n", ns, "addr", "add", "10.77.0.2/24", "dev", "qelveth1")
        ip("-n", ns, "link", "set", "qelveth1", "up")
        ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", "qelveth1")

        # A member of the group on this host, on the sending interface.
        local = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        local.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        local.bind(("", port))
        local.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                         struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("10.77.0.1")))
        self.addCleanup(local.close)

        self.configure(group, port)
        enc = self.start("qelEnc.slave")
        probe = subprocess.run(["ip", "netns", "exec", ns, "ffprobe", "-v", "error", "-analyzeduration", "500000",
                                "-f", "mpegts", "-i", "udp://%s:%d?localaddr=10.77.0.2&timeout=15000000" % (group, port),
                                "-show_entries", "stream=id,codec_name,width,height", "-of", "compact"],
                               capture_output=True, text=True, timeout=40)
        self.assertIn("codec_name=h264|width=1024|height=768|id=0x64", probe.stdout, probe.stderr)
        self.assertIn("multicast ip addr select : %s" % group, enc.output())
        self.assertIsNone(datagram_within(local, 1.0), "multicast loop-back is off")
        self.stop_encoder(enc)

    def test_taken_demand_port_stops_the_udp_output(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past TIME_WAIT of earlier runs
        blocker.bind(("0.0.0.0", 8066))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        self.configure("127.0.0.1", 5100)
        rx = udp_socket(5100)
        self.addCleanup(rx.close)
        enc = self.start("qelEnc.slave")
        enc.wait_output(r"bind: Address already in use", stream="err")
        enc.wait_output(r"all threads initialised")
        self.assertIsNone(datagram_within(rx, 2.0), "no UDP output without the demand port")
        self.stop_encoder(enc)


if __name__ == "__main__":
    unittest.main()
