"""A live frame-rate change, made through the control port the way qelctl
makes it while players watch, with the real supervisor and encoder: RTSP
read by a small RTP client on the RTSP connection, MPEG-TS over UDP read by
ffprobe from what arrived. After the change the encoder keeps running, the
video time stamps step by the new frame period (the capture times of the
pictures taken, 100 ms apart at 10 frames a second), and stream time keeps
pace with the time the stream takes to arrive."""
import os
import socket
import threading
import time

import qeltest
from test_control import Receiver
from test_rtsp_stream import RtspClient

UDP_PORT = 5195
INPUT_PERIOD = 90000 // 60  # the simulated XGA input's 60 Hz, in 90 kHz ticks
NEW_STEP = 90000 // 10
CONFIG = {"video_std": "XGA", "video_bit_rate": 2000, "video_frame_rate": 30, "intra_frame_interval": 30,
          "audio_enable": 0}



def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class RtpMarkers:
    """Plays the video track over the RTSP connection in a thread of its
    own and keeps (arrival time, RTP time stamp) of every packet that ends
    an access unit."""

    def __init__(self):
        self.client = RtspClient()
        self.client.play_video()
        self.client.sock.settimeout(10)
        self.got = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                pkt = self.client.rtp()
            except (OSError, AssertionError):
                return
            if pkt[1] & 0x80:
                with self.lock:
                    self.got.append((time.monotonic(), int.from_bytes(pkt[4:8], "big")))

    def markers(self):
        with self.lock:
            return list(self.got)

    def close(self):
        self.running = False
        self.client.close()
        self.thread.join(5)


def steps_of(times, wrap=1 << 32):
    return [(b - a) % wrap for a, b in zip(times, times[1:])]


class LiveFrameRate(qeltest.E2ETest):
    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)
        self.appdir = self.root.app_dir()

    def start_master(self, network):
        self.root.write_config(dict(CONFIG, **network))
        p = qeltest.Proc(self.root, "qelEnc.master", cwd=self.appdir)
        self.procs.append(p)
        return p

    def encoder(self, master):
        return qeltest.encoder_child(master)

    def change_live(self, master, *args):
        """A live change through the control port; returns once the encoder
        has taken the new frame rate."""
        qeltest.qelctl(self, *args)
        master.wait_output(r"fps change to 10, delta change to 100000", 20)

    def check_new_rate(self, arrivals, stamps, wrap=1 << 32):
        """Time stamps (90 kHz) after the change, with their arrival times:
        every step whole input periods, on the clock of the new frame
        period, and the stream time they span about the time they took to
        arrive."""
        steps = steps_of(stamps, wrap)
        qeltest.check_frame_clock(self, steps, INPUT_PERIOD, NEW_STEP)
        stream = sum(steps) / 90000
        arrival = arrivals[-1] - arrivals[0]
        print("\n%d steps after the change: %.2f s of stream time arrived in %.2f s" % (len(steps), stream, arrival))
        # Loosely: a stream whose clock ran 2.5 times too fast (or too slow)
        # is far outside, the delays of a loaded machine are not.
        self.assertGreater(stream / arrival, 0.75)
        self.assertLess(stream / arrival, 1.33)

    def test_rtsp_time_stamps_follow_a_live_video_setting(self):
        master = self.start_master({"network": "rtsp", "ip": "127.0.0.1", "port": 8554})
        pid = self.encoder(master)
        qeltest.wait_for(lambda: accepts(8554), 30, what="the RTSP server")
        rtp = RtpMarkers()
        self.addCleanup(rtp.close)
        qeltest.wait_for(lambda: len(rtp.markers()) > 30, 20, what="a second of the stream")
        before = steps_of([ts for _, ts in rtp.markers()])
        qeltest.check_frame_clock(self, before, INPUT_PERIOD, 90000 // 30)

        self.change_live(master, "video", "kbps=2500", "fps=10", "idr=20")
        changed = len(rtp.markers())

        # The pictures captured before the change are on their way still;
        # from the first step of the new period on, 30 more access units.
        def first_new():
            m = rtp.markers()
            s = steps_of([ts for _, ts in m[changed:]])
            hits = [i for i, v in enumerate(s) if abs(v - NEW_STEP) <= 90]
            return changed + hits[0] if hits else None
        start = qeltest.wait_for(first_new, 15, what="a step of the new frame period")
        qeltest.wait_for(lambda: len(rtp.markers()) > start + 30, 20, what="three seconds at 10 frames/s")
        after = rtp.markers()[start:start + 31]
        self.check_new_rate([t for t, _ in after], [ts for _, ts in after])
        self.assertEqual(self.encoder(master), pid, "the change was live, without a restart")

    def test_udp_time_stamps_follow_a_live_dynamic_change(self):
        rx = Receiver(UDP_PORT)
        self.addCleanup(rx.close)
        master = self.start_master({"network": "udp", "ip": "127.0.0.1", "port": UDP_PORT})
        pid = self.encoder(master)
        qeltest.wait_for(lambda: rx.count() > 100, 30, what="the UDP stream")
        self.change_live(master, "dynamic", "fps=10")
        changed = time.monotonic()
        def got():
            with rx.lock:
                return list(rx.got)
        # What arrives in the four seconds after the change.
        qeltest.wait_for(lambda: got()[-1][0] - changed > 4, 20, what="four seconds of stream")
        got = got()
        path = self.root.p("sim/live.ts")
        ends = []  # file offset at which each datagram ends, with its arrival
        with open(path, "wb") as f:
            for t, d in got:
                f.write(d)
                ends.append((f.tell(), t))
        r = qeltest.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts,pos",
                         "-of", "csv=p=0", path])
        self.assertEqual(r.returncode, 0, r.stderr)
        pkts = sorted((int(pos), int(pts)) for pts, pos in
                      (line.strip().strip(",").split(",")[:2] for line in r.stdout.split())
                      if pts.isdigit() and pos.isdigit())

        def arrival(pos):
            return next(t for end, t in ends if end > pos)
        # From the first packet that arrived after the change was taken.
        pkts = [(arrival(pos), pts) for pos, pts in pkts if arrival(pos) >= changed]
        steps = steps_of([pts for _, pts in pkts], 1 << 33)
        first = next(i for i, s in enumerate(steps) if abs(s - NEW_STEP) <= 90)
        after = pkts[first:]
        self.assertGreaterEqual(len(after), 25)
        self.check_new_rate([t for t, _ in after], [pts for _, pts in after], 1 << 33)
        self.assertEqual(self.encoder(master), pid, "the change was live, without a restart")
