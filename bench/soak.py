#!/usr/bin/env python3
"""Soak run of the encoder (not part of the test run): qelEnc.slave on the
simulated board with audio on serves RTSP while clients join and leave —
over UDP and TCP, some that never read, some that disconnect in the middle of
an interleaved packet, some that never send a request, up to the connection
cap — and its register service (TCP 8068) takes a request every half second.
A second encoder in a network namespace of its own runs the demand service
(TCP 8066, on-demand UDP) under repeated registrations, refreshes, removals
and bad messages, with one receiver that keeps reading.

Reported: each encoder's RSS early (5 min; 1 min in short runs) and at the
end, its descriptors at the start and after the clients have gone, its CPU
per second, and the packets and frames lost by the clients that kept
reading all the way (RTSP over TCP and over UDP, the demand receiver).

    unshare --net sh -c 'ip link set lo up && python3 bench/soak.py'            # one hour
    unshare --net sh -c 'ip link set lo up && python3 bench/soak.py --minutes 2'
Needs root for the demand encoder's own network namespace (unshare); the
RTSP part must run in a namespace of its own too (it binds 8554 and 8068).
QEL_BUILD_DIR names the build (default: build/ of this checkout)."""
import argparse
import json
import os
import random
import re
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import qeltest  # noqa: E402

URL = "rtsp://127.0.0.1:8554/webcam"
FPS = 25
CAP = 8  # the server's connection cap


def log(msg):
    print("[soak %s] %s" % (time.strftime("%H:%M:%S"), msg), flush=True)


# ---- measurements of a process ----

def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def fd_targets(pid):
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out[fd] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return out


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Sampler:
    """RSS early and at the end, descriptors at the start and the end, CPU."""

    def __init__(self, pid, early_s):
        self.pid, self.early_s = pid, early_s
        self.t0, self.cpu0 = time.monotonic(), cpu_s(pid)
        self.fds_start = fds(pid)
        self.fd_list_start = fd_targets(pid)
        self.rss_start = rss_kb(pid)
        self.rss_early = None
        self.rss_max = self.rss_start

    def tick(self):
        r = rss_kb(self.pid)
        self.rss_max = max(self.rss_max, r)
        if self.rss_early is None and time.monotonic() - self.t0 >= self.early_s:
            self.rss_early = r

    def result(self, fds_end):
        wall = time.monotonic() - self.t0
        now = fd_targets(self.pid)
        changed = {fd: [self.fd_list_start.get(fd), now.get(fd)] for fd in set(now) | set(self.fd_list_start)
                   if self.fd_list_start.get(fd) != now.get(fd)}
        return {"fds_changed": changed, "rss_start_kb": self.rss_start, "rss_early_kb": self.rss_early, "early_s": self.early_s,
                "rss_end_kb": rss_kb(self.pid), "rss_max_kb": self.rss_max,
                "fds_start": self.fds_start, "fds_end": fds_end,
                "cpu_s_per_s": round((cpu_s(self.pid) - self.cpu0) / wall, 4), "wall_s": round(wall)}


def watch(sampler, enc, minutes, name, progress):
    """Samples the encoder every 5 s for the run's length, with a line a minute."""
    t0 = time.monotonic()
    end = t0 + minutes * 60
    next_line = t0 + 60
    while time.monotonic() < end and enc.alive():
        sampler.tick()
        if time.monotonic() >= next_line:
            next_line += 60
            log("%s: %.0f s, RSS %d kB, %d descriptors, %s" % (name, time.monotonic() - t0, rss_kb(enc.p.pid),
                                                              fds(enc.p.pid), progress()))
        time.sleep(5)
    log("%s: run over after %.0f s (encoder %s)" % (name, time.monotonic() - t0,
                                                   "running" if enc.alive() else "ended"))


def started(enc):
    """Waits until the encoder has opened everything it opens at start-up
    (its threads open their devices after the stream URL is printed): its
    descriptors unchanged for 3 s."""
    last, since = None, time.monotonic()
    end = time.monotonic() + 60
    while time.monotonic() < end:
        now = fd_targets(enc.p.pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 3:
            return
        time.sleep(0.2)


def drive(sampler, enc, threads, stop, minutes, name, settle_s, progress):
    """Runs the client threads for the run's length, stops them, and gives the
    encoder's numbers once its descriptors are back where they started (or
    after settle_s seconds)."""
    for t in threads:
        t.start()
    watch(sampler, enc, minutes, name, progress)
    stop.ev.set()
    for t in threads:
        t.join(60)
    if not enc.alive():
        return {"encoder": "ended (status %s)" % enc.p.returncode, "encoder_alive": False}
    res = sampler.result(settle_fds(enc.p.pid, sampler.fds_start, settle_s))
    res["encoder_alive"] = True
    return res


def settle_fds(pid, want, timeout):
    """Descriptors once they are back at `want`, or what they are at the deadline."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        n = fds(pid)
        if n == want:
            return n
        time.sleep(0.5)
    return fds(pid)


# ---- RTP loss accounting ----

class RtpCount:
    """Sequence gaps of one RTP stream; frames lost = access units (marker
    bit ends one) in which a packet was missing."""

    def __init__(self):
        self.seq = None
        self.packets = self.lost = self.frames = self.frames_lost = 0
        self._gap_in_frame = False

    def packet(self, pkt):
        if len(pkt) < 12 or pkt[0] >> 6 != 2:
            return
        seq = struct.unpack("!H", pkt[2:4])[0]
        if self.seq is not None:
            gap = (seq - self.seq - 1) & 0xFFFF
            if gap and gap < 0x8000:
                self.lost += gap
                self._gap_in_frame = True
        self.seq = seq
        self.packets += 1
        if pkt[1] & 0x80:
            self.frames += 1
            if self._gap_in_frame:
                self.frames_lost += 1
            self._gap_in_frame = False

    def result(self):
        return {"packets": self.packets, "lost_packets": self.lost, "frames": self.frames,
                "frames_lost": self.frames_lost}


# ---- a small RTSP client ----

class Rtsp:
    def __init__(self, timeout=10):
        self.s = socket.create_connection(("127.0.0.1", 8554), timeout=timeout)
        self.buf = b""
        self.cseq = 0
        self.session = None
        self.on_packet = None  # channel, bytes
        self.last_keep = time.monotonic()

    def request(self, method, url, *headers):
        self.cseq += 1
        lines = ["%s %s RTSP/1.0" % (method, url), "CSeq: %d" % self.cseq]
        if self.session:
            lines.append("Session: %s" % self.session)
        lines += list(headers)
        self.s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return self.response()

    def _fill(self):
        d = self.s.recv(65536)
        if not d:
            raise ConnectionError("closed by the server")
        self.buf += d

    def interleaved(self):
        """Takes one interleaved packet off the buffer when one is whole."""
        if len(self.buf) >= 4 and self.buf[0] == 0x24:
            n = struct.unpack("!H", self.buf[2:4])[0]
            if len(self.buf) >= 4 + n:
                ch, pkt = self.buf[1], self.buf[4:4 + n]
                self.buf = self.buf[4 + n:]
                if self.on_packet:
                    self.on_packet(ch, pkt)
                return True
        return False

    def response(self):
        while True:
            while self.interleaved():
                pass
            if self.buf[:1] == b"$":
                self._fill()
                continue
            i = self.buf.find(b"\r\n\r\n")
            if i >= 0:
                head = self.buf[:i].decode("latin-1")
                m = re.search(r"(?im)^content-length:\s*(\d+)", head)
                n = int(m.group(1)) if m else 0
                while len(self.buf) < i + 4 + n:
                    self._fill()
                body = self.buf[i + 4:i + 4 + n]
                self.buf = self.buf[i + 4 + n:]
                status = int(head.split()[1])
                m = re.search(r"(?im)^session:\s*([^;\r\n]+)", head)
                if m:
                    self.session = m.group(1).strip()
                return status, head, body
            self._fill()

    def keep_alive(self):
        """A request every 20 s keeps the session from being reclaimed, as players do."""
        if time.monotonic() - self.last_keep > 20:
            self.request("GET_PARAMETER", URL + "/")
            self.last_keep = time.monotonic()

    def play_tcp(self, tracks=(1, 2)):
        self.request("DESCRIBE", URL, "Accept: application/sdp")
        for i, t in enumerate(tracks):
            st, _, _ = self.request("SETUP", "%s/track%d" % (URL, t),
                                    "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d" % (2 * i, 2 * i + 1))
            if st != 200:
                return st
        return self.request("PLAY", URL + "/", "Range: npt=0.000-")[0]

    def close(self, reset=False):
        if reset:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.s.close()


# ---- clients ----

class Stop:
    def __init__(self):
        self.ev = threading.Event()

    def wait(self, s):
        return self.ev.wait(s)

    def __bool__(self):
        return self.ev.is_set()


def tcp_reader(stop, counts, errors):
    """Plays over TCP for the whole run and reads everything."""
    try:
        c = Rtsp()
        c.on_packet = lambda ch, pkt: counts[ch].packet(pkt) if ch in counts else None
        st = c.play_tcp()
        if st != 200:
            errors.append("tcp reader: PLAY %d" % st)
            return
        c.s.settimeout(5)
        while not stop:
            c._fill()
            while c.interleaved():
                pass
            c.keep_alive()
        c.request("TEARDOWN", URL + "/")
        c.close()
    except Exception as e:  # noqa: BLE001
        errors.append("tcp reader: %r" % e)


def udp_reader(stop, count, errors):
    """Plays the video track over UDP for the whole run."""
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    rtp.bind(("127.0.0.1", 0))
    port = rtp.getsockname()[1]
    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        rtcp.bind(("127.0.0.1", port + 1))
    except OSError:
        rtcp = None
    rtp.settimeout(5)
    try:
        c = Rtsp()
        c.request("DESCRIBE", URL)
        st, _, _ = c.request("SETUP", URL + "/track2", "Transport: RTP/AVP;unicast;client_port=%d-%d" % (port, port + 1))
        st2, _, _ = c.request("PLAY", URL + "/")
        if st != 200 or st2 != 200:
            errors.append("udp reader: SETUP %d PLAY %d" % (st, st2))
            return
        while not stop:
            count.packet(rtp.recv(65536))
            c.keep_alive()
        c.request("TEARDOWN", URL + "/")
        c.close()
    except Exception as e:  # noqa: BLE001
        errors.append("udp reader: %r" % e)
    finally:
        rtp.close()
        if rtcp:
            rtcp.close()


def churn_client(stop, stats, rng):
    """One client that comes and goes in one of the ways a real one does."""
    kind = rng.choice(["udp", "tcp", "stalled", "mid_packet", "silent", "describe"])
    stats[kind] = stats.get(kind, 0) + 1
    try:
        if kind == "silent":  # connects and never sends
            s = socket.create_connection(("127.0.0.1", 8554), timeout=10)
            stop.wait(rng.uniform(1, 15))
            s.close()
            return
        c = Rtsp()
        if kind == "describe":
            c.request("OPTIONS", URL)
            c.request("DESCRIBE", URL)
            c.close()
        elif kind == "udp":
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind(("127.0.0.1", 0))
            p = u.getsockname()[1]
            c.request("DESCRIBE", URL)
            for t in (1, 2):
                c.request("SETUP", "%s/track%d" % (URL, t), "Transport: RTP/AVP;unicast;client_port=%d-%d" % (p, p + 1))
            c.request("PLAY", URL + "/")
            u.settimeout(0.2)
            end = time.monotonic() + rng.uniform(1, 10)
            while time.monotonic() < end and not stop:
                try:
                    u.recv(65536)
                except socket.timeout:
                    pass
            if rng.random() < 0.7:
                c.request("TEARDOWN", URL + "/")
            c.close()  # without TEARDOWN the session is reclaimed later
            u.close()
        elif kind in ("tcp", "stalled", "mid_packet"):
            st = c.play_tcp((2,) if kind == "stalled" else (1, 2))
            if st != 200:  # at the session cap: 453, as the server answers
                stats["%s_refused_%d" % (kind, st)] = stats.get("%s_refused_%d" % (kind, st), 0) + 1
                c.close()
                return
        if kind == "tcp":
            end = time.monotonic() + rng.uniform(1, 10)
            c.s.settimeout(2)
            while time.monotonic() < end and not stop:
                c._fill()
                c.buf = b""
            c.close()
        elif kind == "stalled":  # plays over TCP and stops reading
            stop.wait(rng.uniform(5, 20))
            c.close()
        elif kind == "mid_packet":  # leaves in the middle of an interleaved packet
            c.s.settimeout(2)
            got = 0
            while got < rng.randint(1, 200000):
                got += len(c.s.recv(rng.randint(1, 3000)))
            c.close(reset=True)
    except Exception as e:  # noqa: BLE001
        key = "failed_" + kind
        stats[key] = stats.get(key, 0) + 1
        stats["last_error_" + kind] = repr(e)


def churn(stop, stats, slots):
    rng = random.Random(27)
    live = []
    while not stop:
        live = [t for t in live if t.is_alive()]
        if len(live) < slots:
            t = threading.Thread(target=churn_client, args=(stop, stats, rng), daemon=True)
            t.start()
            live.append(t)
        stop.wait(rng.uniform(0.05, 0.5))
    for t in live:
        t.join(30)


def regsvc_client(stop, stats, port=8068):
    """A request on a new connection every half second: window and register
    reads, a refused custom timing, stray bytes."""
    rng = random.Random(8068)
    i2c = struct.pack("<ihhi", 524, 0x4C << 1, 4, 0) + bytes(range(4)).ljust(256, b"\0") + bytes(256)
    bad_timing = struct.pack("<IIiIHHhhiHHHH", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    msgs = [b"qel\xf1", b"qel\xf5", b"qel\xc1" + i2c, b"qel\xf4" + bad_timing, b"xyz\x00garbage", b"qel"]
    while not stop:
        m = rng.choice(msgs)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(m)
                s.shutdown(socket.SHUT_WR)
                while s.recv(4096):
                    pass
            stats["regsvc"] = stats.get("regsvc", 0) + 1
        except OSError as e:
            stats["regsvc_failed"] = stats.get("regsvc_failed", 0) + 1
            stats.setdefault("regsvc_error", repr(e))
        stop.wait(0.5)


# ---- the two encoders ----

def start_encoder(config):
    root = qeltest.BoardRoot(3, config)
    fifo = root.mkfifo("dev/shm/info2master")
    info = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # the encoder writes it only while read
    enc = qeltest.Proc(root, "qelEnc.slave")
    return root, info, enc


def run_rtsp(args):
    early = 300 if args.minutes >= 10 else 60
    root, info, enc = start_encoder({"video_std": "XGA", "network": "rtsp", "ip": "127.0.0.1", "port": 8554,
                                     "video_bit_rate": 2000, "video_frame_rate": FPS, "intra_frame_interval": FPS,
                                     "audio_enable": 1})
    try:
        enc.wait_output(r"using url", timeout=30, stream="err")
        started(enc)
        sampler = Sampler(enc.p.pid, early)
        stop = Stop()
        errors, stats = [], {}
        counts = {0: RtpCount(), 2: RtpCount()}  # audio and video channels of the TCP reader
        udp_count = RtpCount()
        threads = [threading.Thread(target=tcp_reader, args=(stop, counts, errors)),
                   threading.Thread(target=udp_reader, args=(stop, udp_count, errors)),
                   threading.Thread(target=churn, args=(stop, stats, CAP - 2)),
                   threading.Thread(target=regsvc_client, args=(stop, stats))]
        res = drive(sampler, enc, threads, stop, args.minutes, "rtsp", 90,
                    lambda: "tcp reader %d frames, udp reader %d frames" % (counts[2].frames, udp_count.frames))
        res.update({"tcp_reader_audio": counts[0].result(), "tcp_reader_video": counts[2].result(),
                    "udp_reader_video": udp_count.result(), "clients": stats, "errors": errors})
        return res
    finally:
        enc.stop()
        os.close(info)
        root.cleanup()


def run_demand(args):
    """Inside its own network namespace: the on-demand UDP encoder."""
    early = 300 if args.minutes >= 10 else 60
    root, info, enc = start_encoder({"video_std": "XGA", "network": "udp", "ip": "0.0.0.0", "port": 5000,
                                     "video_bit_rate": 2000, "video_frame_rate": FPS, "intra_frame_interval": FPS,
                                     "audio_enable": 1})
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    rx.bind(("127.0.0.1", 5000))
    rx.settimeout(5)
    try:
        qeltest.wait_for(lambda: _demand(5000, 1) is not None, 30, what="the demand service")
        started(enc)
        sampler = Sampler(enc.p.pid, early)
        stop = Stop()
        stats = {"results": {}}
        cc = {}  # TS continuity per PID
        ts = {"packets": 0, "cc_errors": 0}

        def receive():
            while not stop:
                try:
                    d = rx.recv(65536)
                except socket.timeout:
                    ts["timeouts"] = ts.get("timeouts", 0) + 1
                    continue
                for i in range(0, len(d) - 187, 188):
                    p = d[i:i + 188]
                    pid = ((p[1] & 0x1F) << 8) | p[2]
                    if pid == 0x1FFF or not p[3] & 0x10:
                        continue
                    c = p[3] & 0x0F
                    if pid in cc and c != (cc[pid] + 1) & 0x0F:
                        ts["cc_errors"] += 1
                    cc[pid] = c
                    ts["packets"] += 1

        def refresh():  # the reader's own registration, refreshed well inside 60 s
            while not stop:
                _demand(5000, 1)
                stop.wait(20)

        def others():
            rng = random.Random(8066)
            while not stop:
                port = rng.choice([0] + list(range(5002, 5026, 2)))
                enable = rng.choice([0, 1, 2])
                kind = rng.random()
                if kind < 0.1:
                    r = _raw_demand(b"qel\xf8short")
                elif kind < 0.15:
                    r = _raw_demand(b"nope")
                else:
                    r = _demand(port, enable)
                key = "none" if r is None else str(r)
                stats["results"][key] = stats["results"].get(key, 0) + 1
                stop.wait(0.05)

        threads = [threading.Thread(target=f) for f in (receive, refresh, others)]
        threads.append(threading.Thread(target=regsvc_client, args=(stop, stats)))
        res = drive(sampler, enc, threads, stop, args.minutes, "demand", 30,
                    lambda: "receiver %d TS packets" % ts["packets"])
        res.update({"receiver_ts": ts, "requests": stats})
        return res
    finally:
        enc.stop()
        os.close(info)
        rx.close()
        root.cleanup()


def _raw_demand(msg):
    try:
        with socket.create_connection(("127.0.0.1", 8066), timeout=5) as s:
            s.sendall(msg)
            d = s.recv(64)
            return struct.unpack("<i", d[20:24])[0] if len(d) >= 24 else "no reply"
    except OSError:
        return None


def _demand(port, enable):
    return _raw_demand(b"qel\xf8" + bytes(12) + struct.pack("<HH", port, enable))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--demand-only", metavar="OUT", help=argparse.SUPPRESS)
    ap.add_argument("--json", metavar="FILE", help="also write the results here")
    args = ap.parse_args()
    if args.demand_only:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        with open(args.demand_only, "w") as f:
            json.dump(run_demand(args), f)
        return 0
    out = "/tmp/qel-soak-demand-%d.json" % os.getpid()
    demand = subprocess.Popen(["unshare", "--net", sys.executable, os.path.abspath(__file__),
                               "--minutes", str(args.minutes), "--demand-only", out])
    log("RTSP encoder for %g minutes; demand encoder in its own namespace (pid %d)" % (args.minutes, demand.pid))
    rtsp = run_rtsp(args)
    demand.wait()
    try:
        with open(out) as f:
            dem = json.load(f)
        os.unlink(out)
    except (OSError, ValueError) as e:
        dem = {"error": repr(e)}
    res = {"minutes": args.minutes, "rtsp_encoder": rtsp, "demand_encoder": dem}
    print(json.dumps(res, indent=2))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=2)
    ok = (rtsp.get("encoder_alive") and dem.get("encoder_alive") and rtsp.get("fds_end") == rtsp.get("fds_start")
          and rtsp["tcp_reader_video"]["frames_lost"] == 0)
    log("done: %s" % ("goals met" if ok else "see the numbers"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
