"""Helpers for end-to-end tests: a temporary board root with the board's
files, the appliance's programs started on it, waits with deadlines, and
clean-up of everything a test started."""
import bisect
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("QEL_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
BIN = os.path.join(BUILD, "bin")
SOURCE = os.environ.get("QEL_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CONFIG_HEADER = "<Qelvanta Configure File Ver 2.0>"


def in_netns():
    """True when the test runs in a network namespace of its own."""
    return os.environ.get("QEL_E2E_NETNS") == "1"


def need_netns(test):
    if not in_netns():
        test.skipTest("needs its own network namespace (run as root with unshare)")


def wait_for(cond, timeout=10.0, interval=0.05, what="condition"):
    """Polls cond() until it returns a true value; returns that value or raises."""
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() >= end:
            raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def read_fifo(fd, n, timeout=15.0, what="FIFO records"):
    """The first n bytes from a FIFO opened non-blocking (the encoder's
    reports on info2master, for example), waiting for them with a deadline."""
    data = b""

    def more():
        nonlocal data
        try:
            data += os.read(fd, 4096)
        except BlockingIOError:
            pass
        return len(data) >= n

    wait_for(more, timeout, what=what)
    return data[:n]


def decode_gray(path, width, height, every_picture=False):
    """The luma planes of every picture of a recorded stream (every_picture:
    each decoded picture once, whatever its time stamp)."""
    sync = ["-fps_mode", "passthrough"] if every_picture else []
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path] + sync + ["-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         check=True, stdout=subprocess.PIPE).stdout
    size = width * height
    return [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def frame_number(luma, width):
    """The counter the simulated test picture carries as a row of 16x16
    black/white blocks in its top-left corner."""
    bits = min(24, width // 16)
    v = 0
    for b in range(bits):
        v = (v << 1) | (1 if luma[8 * width + b * 16 + 8] >= 128 else 0)
    return v


def proc_state(pid):
    """The process state letter, or None when the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def children(pid):
    """Live child pids of a process."""
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out += [int(x) for x in f.read().split()]
        except OSError:
            pass
    return [c for c in out if proc_state(c) not in (None, "Z")]


def cmdline(pid):
    """The argument vector of a process (empty when it is gone)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return []


def encoder_child(master, other_than=None, timeout=30):
    """The supervisor's encoder child (other than a given pid), once it runs."""
    def one():
        c = [x for x in children(master.p.pid) if x != other_than and cmdline(x)[:1] == [b"qelEnc.slave"]]
        return c[0] if c else None
    return wait_for(one, timeout, what="an encoder child")


def exchange(port, data, timeout=10):
    """Sends bytes to a service on loopback on a connection of their own and
    returns what came back before the service closed it."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def control_request(code, body=b"", timeout=10):
    """One request to the control port; the reply (empty when none came)."""
    return exchange(4010, b"qel" + bytes([code]) + body, timeout)


def run(cmd, timeout=60):
    """Runs a program; its CompletedProcess with text stdout and stderr."""
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)


def qelctl(test, *args):
    """qelctl with these arguments, which must succeed; its standard output."""
    r = run([os.path.join(BIN, "qelctl")] + list(args), timeout=60)
    test.assertEqual(r.returncode, 0, (args, r.stdout, r.stderr))
    return r.stdout


def check_rtsp_recording(test, url, transport, seconds, fps, min_frames, out_dir, input_period=None):
    """ffmpeg records `seconds` of an RTSP stream with the stream's own time
    stamps: more than min_frames video frames, and a recording that decodes
    without an error line. Without an input period, each frame is one frame
    time after the last at 90 kHz. With one (in 90 kHz ticks: the encoder's
    stream, whose time stamps are the capture times of the input pictures
    taken), every step is a whole number of input periods (within 1 ms) and
    they average one frame time.
    ffmpeg re-aligns the tracks of a session once, on their sender reports:
    that moves one step by how far apart the tracks' first frames were taken
    (a matter of scheduling on a loaded machine), so one step may be off by
    up to half a frame; every other one is exact to within a millisecond."""
    out = os.path.join(out_dir, "rec_%s.mkv" % transport)
    md5 = os.path.join(out_dir, "rec_%s.md5" % transport)
    r = run(["ffmpeg", "-v", "error", "-copyts", "-rtsp_transport", transport, "-i", url, "-t", str(seconds),
             "-c", "copy", "-y", out, "-t", str(seconds), "-map", "0:v", "-c", "copy", "-f", "framemd5", "-y", md5])
    test.assertEqual(r.returncode, 0, r.stderr)
    with open(md5) as f:
        lines = f.read().splitlines()
    test.assertIn("#tb 0: 1/90000", lines)
    pts = [int(x.split(",")[2]) for x in lines if not x.startswith("#")]
    test.assertGreater(len(pts), min_frames, transport)
    step = 90000 // fps
    steps = [b - a for a, b in zip(pts, pts[1:])]
    if input_period is None:
        off = [s for s in steps if abs(s - step) > 90]
        test.assertLessEqual(len(off), 1, (transport, sorted(set(steps))))
        test.assertTrue(all(abs(s - step) < step // 2 for s in off), (transport, off))
        test.assertLess(sum(abs(s - step) > 1 for s in steps), 3, (transport, steps))
    else:
        off = [s for s in steps if round(s / input_period) < 1 or abs(s - round(s / input_period) * input_period) > 90]
        test.assertLessEqual(len(off), 1, (transport, steps))
        test.assertAlmostEqual(sum(steps) / len(steps), step, delta=step * 0.02, msg=(transport, steps))
    # The decode check writes to the null muxer at a frame rate ffmpeg
    # guesses from the first frames; capture times taken from a faster input
    # (33 and 50 ms apart at 25 frames/s from 60 Hz) can fall into one tick
    # of it, which the muxer reports as an error line: vfr drops such a
    # frame at the output instead, after it was decoded.
    d = run(["ffmpeg", "-v", "error", "-i", out, "-fps_mode", "vfr", "-f", "null", "-"])
    test.assertEqual(d.returncode, 0)
    test.assertEqual(d.stderr.strip(), "", transport)


# What rtspsrc reports when its own shutdown cuts off a request it is about
# to write (the PAUSE, or the TEARDOWN when the close takes longer than it
# waits): the flush of the connection cancels the write, and the cancelled
# write comes back as end-of-file; the connection's warning names the cancel.
PLAYER_CANCELLED_WRITE = "writev_bytes: Operation was cancelled"
PLAYER_CUT_REQUEST = "Could not send message. (Received end-of-file)"


def check_gstreamer_plays(test, url, buffers, decode=False):
    """GStreamer's rtspsrc plays the H.264 track over UDP and over TCP (and
    libav decodes it when asked): the sink gets `buffers` buffers and the
    pipeline reaches its end without an error, and taking it down afterwards
    fails in no other way than by the player's own race. gst-launch then
    sets the pipeline to NULL: rtspsrc queues PAUSE and at once the close,
    which flushes the connection; when the player's thread has not written
    the PAUSE yet, that write is cancelled and reported as an error (the
    PAUSE never reaches the server), and so is the TEARDOWN when the close
    outlasts the player's wait for it."""
    for protocols in ("udp", "tcp"):
        chain = ["rtph264depay", "!", "h264parse", "!"] + (["avdec_h264", "!"] if decode else [])
        # The connection's warnings, in order with the rest of the output.
        env = dict(os.environ, GST_DEBUG="default:2", GST_DEBUG_NO_COLOR="1")
        # -v with a talking sink: a line for every buffer the sink takes.
        r = subprocess.run(["gst-launch-1.0", "-v", "rtspsrc", "location=" + url, "protocols=" + protocols, "!"] +
                           chain + ["fakesink", "silent=false", "num-buffers=%d" % buffers], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=60, env=env)
        out = r.stdout
        eos = out.find('Got EOS from element "pipeline0"')
        test.assertGreaterEqual(eos, 0, (protocols, r.returncode, out))
        played = out[:eos].splitlines()
        test.assertEqual(sum("fakesink0: last-message = chain" in l for l in played), buffers, (protocols, out))
        test.assertEqual([l for l in played if l.startswith("ERROR")], [], (protocols, out))
        if r.returncode == 0:
            continue
        after = out[eos:].splitlines()
        errors = [l for l in after if l.startswith("ERROR")]
        reasons = [l for l in after if l.startswith("Could not")]
        test.assertIn(PLAYER_CANCELLED_WRITE, out[eos:], (protocols, r.returncode, out))
        test.assertTrue(errors and all(e.endswith("rtspsrc0: Could not write to resource.") for e in errors) and
                        reasons == [PLAYER_CUT_REQUEST] * len(errors), (protocols, out))


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def record_udp(port, seconds, out, start, arrivals=None):
    """Binds a plain socket to 127.0.0.1:port, calls start() (which starts
    the sender and is returned), and writes the datagrams of `seconds` of the
    stream to `out` as they arrive: the sender's own multiplex, nothing
    remuxed or re-timed. With a list `arrivals`, it gets (offset in the file,
    time.monotonic() once received) of each datagram."""
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    rx.bind(("127.0.0.1", port))
    arrivals = [] if arrivals is None else arrivals
    try:
        started = start()
        rx.settimeout(15)
        with open(out, "wb") as f:
            def take():
                d = rx.recv(65536)
                arrivals.append((f.tell(), time.monotonic()))
                f.write(d)
            take()
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                take()
    finally:
        rx.close()
    return started


def ts_packet_times(path, positions=False):
    """(codec_type, pts in 90 kHz ticks) of every packet of a transport
    stream file, in the order the packets start in the file, with its byte
    position in the file as a third field when asked. (The demuxer hands out
    a video PES, which has no length, only when the next one starts, so its
    own order lags.)"""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts,pos", "-of", "csv=p=0",
                        path], capture_output=True, text=True, timeout=60)
    out = []
    for line in r.stdout.splitlines():
        f = line.strip().strip(",").split(",")
        if len(f) >= 3 and f[1] != "N/A" and f[2] != "N/A":
            out.append((int(f[2]), f[0], int(f[1])))
    return [(kind, t, pos) if positions else (kind, t) for pos, kind, t in sorted(out)]


PTS_WRAP = 1 << 33


def mono_pts(t):
    """A time.monotonic() reading as a stream time stamp: the encoder's
    stamps are its monotonic clock (the same clock) in 45 kHz steps, 90 kHz
    ticks that wrap at 33 bits."""
    return (int(t * 45000) % (1 << 32)) * 2


def pts_after(a, b):
    """Ticks from stream time stamp b to a, across the wrap."""
    return (a - b + PTS_WRAP // 2) % PTS_WRAP - PTS_WRAP // 2


def check_capture_clock(test, packets, arrivals, started, kinds=("video", "audio")):
    """Each stream's time stamps are capture times on this host's monotonic
    clock, the one clock of video and audio: no frame of a recording made by
    record_udp(..., arrivals) is stamped before the encoder was started (at
    time.monotonic() `started`), nor after the datagram carrying its start
    was received. packets: ts_packet_times(path, positions=True)."""
    offsets = [o for o, _ in arrivals]
    for kind in kinds:
        stamps = [(t, pos) for k, t, pos in packets if k == kind]
        test.assertTrue(stamps, "no %s packets" % kind)
        early = pts_after(stamps[0][0], mono_pts(started))
        test.assertGreaterEqual(early, 0, "the first %s frame stamped %d ticks before the encoder started" % (
            kind, -early))
        late = []
        for t, pos in stamps:
            i = bisect.bisect_right(offsets, pos) - 1
            ahead = pts_after(t, mono_pts(arrivals[i][1]))
            if ahead > 2:  # 45 kHz steps
                late.append((pos, ahead))
        test.assertEqual(late, [], "%s frames stamped (ticks) after their packet arrived" % kind)


def check_frame_clock(test, steps, input_period, frame_period):
    """Video time stamp steps (90 kHz) of a capture paced to frame_period
    from an input of input_period, both in ticks: every step a whole number
    of input periods (within 1 ms), and one frame period, but where a capture
    came late. That step is longer; the capture then takes the pictures as
    they come (one input period apart, when the frame period holds several)
    until its stamps are back on its frame clock, with the steps from the
    late one on adding up to as many frame periods as there were steps. It is
    never ahead of that clock. Held off for more than half a second, it
    restarts its frame clock instead of catching up. (A recording may end in
    the middle of a catch-up.)"""
    tol = 90
    half = 45000

    def whole(x, unit):
        n = round(x / unit)
        return n >= 1 and abs(x - n * unit) <= tol

    test.assertEqual([s for s in steps if not whole(s, input_period)], [],
                     "steps of no whole number of input periods of %d ticks: %s" % (input_period, steps))
    if frame_period <= input_period + tol:
        # Every picture is taken: a late capture loses pictures, it has none to catch up with.
        test.assertEqual([s for s in steps if not whole(s, frame_period)], [], steps)
        return
    bad = []
    behind = None  # ticks behind the frame clock, while catching up
    worst = run = 0
    for i, s in enumerate(steps):
        if behind is None:
            if abs(s - frame_period) > tol:
                if s < frame_period:
                    bad.append(i)  # ahead of the clock
                else:
                    behind, worst, run = s - frame_period, s - frame_period, 1
            continue
        if abs(s - frame_period) <= tol and worst >= half - 2 * input_period:
            behind = None  # on time on a restarted clock
            continue
        behind += s - frame_period
        worst = max(worst, behind)
        run += 1
        if behind < -tol:
            bad.append(i)  # past the clock
        if behind <= tol:
            behind = None
    if behind is not None and run > 1 and steps[-1] >= frame_period - tol:
        bad.append(len(steps) - run)  # behind to the end, and not catching up
    test.assertEqual(bad, [], "steps off the frame clock of %d ticks (at the indices listed): %s" % (
        frame_period, steps))


def check_sample_clock(test, audio, rate, encoder_errors):
    """The audio time stamps (90 kHz) are the samples' clock: after n frames
    the stamp is n x 1024 samples on (to the stream clock's 45 kHz
    resolution), so no frame went missing and nothing drifts. Only where the
    simulated sound device overran (its reader was held off for more than
    half a second: a loaded host) are samples gone, and the stamps are from
    then on later by exactly the samples the device says (in the encoder's
    stderr) it lost."""
    frame = 1024 * 90000 / rate
    lost = [int(n) * 90000 / rate for n in re.findall(r"sim dsp: overrun, (\d+) sample frames lost", encoder_errors)]
    gone = 0
    for n, t in enumerate(audio):
        off = t - audio[0] - n * frame - gone
        if abs(off) <= 2:
            continue
        gap = [g for g in lost if abs(off - g) <= 2]
        test.assertTrue(gap, "audio time stamps off the sample count by %d ticks at frame %d (overruns: %s)" % (
            off, n, lost))
        lost.remove(gap[0])
        gone += gap[0]


class BoardRoot:
    """A temporary root with the files of one board."""

    def __init__(self, board_type=3, config=None, keep=False):
        self.path = tempfile.mkdtemp(prefix="qelroot-")
        self.keep = keep or os.environ.get("QEL_KEEP_ROOT") == "1"
        for d in ("proc/qelvanta", "root", "mnt/apps/configFile", "dev/shm", "sim", "etc", "var/usbmedia"):
            os.makedirs(self.p(d), exist_ok=True)
        self.set_board_type(board_type)
        font = os.path.join(BUILD, "share", "unicode.font")
        if os.path.exists(font):
            shutil.copy(font, self.p("mnt/apps/configFile/unicode.font"))
        if config is not None:
            self.write_config(config)

    def p(self, rel):
        return os.path.join(self.path, rel.lstrip("/"))

    def set_board_type(self, board_type):
        with open(self.p("proc/qelvanta/version"), "w") as f:
            f.write("Version:2.6;Boardtype:%d\n" % board_type)

    def write_config(self, config, eol="\n"):
        """config: dict of key -> value, written in order after the header."""
        lines = [CONFIG_HEADER] + ["%s=%s" % (k, v) for k, v in config.items()]
        with open(self.p("mnt/apps/configFile/qelcfgEnc.system2"), "w", newline="") as f:
            f.write(eol.join(lines) + eol)

    def write(self, rel, data, mode="w"):
        os.makedirs(os.path.dirname(self.p(rel)), exist_ok=True)
        with open(self.p(rel), mode) as f:
            f.write(data)

    def read(self, rel, mode="r"):
        with open(self.p(rel), mode) as f:
            return f.read()

    def set_input(self, **keys):
        """Writes the simulated input scenario (<root>/sim/input) atomically."""
        tmp = self.p("sim/input.tmp")
        with open(tmp, "w") as f:
            for k, v in keys.items():
                f.write("%s=%s\n" % (k, v))
        os.replace(tmp, self.p("sim/input"))

    def app_dir(self):
        """The supervisor's application directory, with qelEnc.slave in it
        as a link to the built encoder."""
        d = self.p("mnt/apps/dm365_encode")
        os.makedirs(d, exist_ok=True)
        link = os.path.join(d, "qelEnc.slave")
        if not os.path.lexists(link):
            os.symlink(os.path.join(BIN, "qelEnc.slave"), link)
        return d

    def mkfifo(self, rel):
        path = self.p(rel)
        if not os.path.exists(path):
            os.mkfifo(path)
        return path

    def cleanup(self):
        if not self.keep:
            shutil.rmtree(self.path, ignore_errors=True)


class Proc:
    """A program of ours started on a board root; output goes to files."""

    def __init__(self, root, prog, args=(), env=None, cwd=None):
        self.root = root
        self.name = os.path.basename(prog)
        exe = prog if os.path.isabs(prog) else os.path.join(BIN, prog)
        e = dict(os.environ)
        e["QEL_ROOT"] = root.path
        e.setdefault("QEL_SCHED", "default")
        if env:
            e.update(env)
        self.out_path = root.p("sim/%s.out" % self.name)
        self.err_path = root.p("sim/%s.err" % self.name)
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.p = subprocess.Popen([exe] + list(args), stdout=self._out, stderr=self._err, env=e,
                                  cwd=cwd or root.path, start_new_session=True)

    def output(self):
        with open(self.out_path, "rb") as f:
            out = f.read().decode("utf-8", "replace")
        return out

    def errors(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_output(self, pattern, timeout=10.0, stream="out"):
        rx = re.compile(pattern)
        get = self.output if stream == "out" else self.errors

        def check():
            m = rx.search(get())
            if m:
                return m
            if self.p.poll() is not None:
                m = rx.search(get())
                if m:
                    return m
                raise AssertionError("%s ended (status %s) before printing %r\n--- stdout:\n%s\n--- stderr:\n%s" % (
                    self.name, self.p.returncode, pattern, self.output()[-3000:], self.errors()[-3000:]))
            return None

        return wait_for(check, timeout, what="%s to print %r" % (self.name, pattern))

    def signal(self, sig):
        if self.p.poll() is None:
            self.p.send_signal(sig)

    def wait(self, timeout=15.0):
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s did not end within %.0fs\n--- stdout:\n%s\n--- stderr:\n%s" % (
                self.name, timeout, self.output()[-3000:], self.errors()[-3000:]))

    def alive(self):
        return self.p.poll() is None

    def stop(self):
        """Ends the program and everything it started (its process group)."""
        if self.p.poll() is None:
            try:
                os.killpg(self.p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.p.wait(10)
        self._out.close()
        self._err.close()


class E2ETest(unittest.TestCase):
    """Base class: a board root per test, and every started program stopped."""
    board_type = 3
    config = None

    def setUp(self):
        self.root = BoardRoot(self.board_type, self.config)
        self.procs = []

    def tearDown(self):
        failed = any(e for _, e in (getattr(self._outcome, "errors", None) or []) if e) if hasattr(self, "_outcome") else False
        for p in self.procs:
            p.stop()
            if failed or os.environ.get("QEL_E2E_VERBOSE"):
                print("--- %s stdout (tail):\n%s\n--- stderr (tail):\n%s" % (p.name, p.output()[-2000:], p.errors()[-2000:]))
        self.root.cleanup()

    def start(self, prog, args=(), env=None):
        p = Proc(self.root, prog, args, env)
        self.procs.append(p)
        return p
