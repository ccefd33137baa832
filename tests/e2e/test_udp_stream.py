"""qelEnc.slave in UDP mode, watched the way an operator would: ffmpeg and
ffprobe on the stream, the demand client registering a port, a multicast
receiver in a second network namespace, and a taken demand port."""
import os
import signal
import socket
import struct
import subprocess
import unittest

import qeltest

DEMAND = os.path.join(qeltest.BIN, "qel-demand")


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


def demand(verb, port):
    r = subprocess.run([DEMAND, verb, str(port)], capture_output=True, text=True, timeout=10)
    return r.returncode, r.stdout.strip()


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
        # ffprobe guesses the rate from the first half second of time stamps,
        # the capture times of every other picture of the 60 Hz input: 30/1.
        self.assertIn("r_frame_rate=30/1", probe.stdout)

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
        # No picture lost on the way: the counter the simulated input draws
        # into every picture runs on by one through the whole recording.
        numbers = [qeltest.frame_number(p, 1024) for p in qeltest.decode_gray(out, 1024, 768)]
        self.assertGreaterEqual(len(numbers), 100)
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))), numbers)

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
