"""qelEnc.slave with network "tcp": the transport stream it serves to TCP
clients, played by ffprobe, read by eight clients at once, read by clients
that stop reading for a while, and clients that never read, which lose their
places once they have taken nothing for the stall time."""
import os
import socket
import subprocess
import threading
import time
import unittest

import qeltest

PORT = 1234
LAP = 0x404000  # the frame ring's block: a writer lap at most this long


def ts_check(data):
    """Checks a received transport stream: every packet starts with the sync
    byte at a 188-byte step, and on each PID a continuity gap is followed by
    the start of a new payload (a frame the server abandoned whole from there
    on), never by the middle of one. Gives (packets, gaps)."""
    assert len(data) % 188 == 0, "stream ends inside a packet: %d bytes" % len(data)
    last = {}
    gaps = 0
    for off in range(0, len(data), 188):
        p = data[off:off + 188]
        assert p[0] == 0x47, "no sync byte at %d" % off
        pid = ((p[1] & 0x1F) << 8) | p[2]
        pusi = p[1] & 0x40
        has_payload = p[3] & 0x10
        cc = p[3] & 0x0F
        if pid == 0x1FFF or not has_payload:
            continue
        if pid in last and cc != (last[pid] + 1) & 0x0F:
            gaps += 1
            assert pusi, "continuity gap inside a payload on PID %d at %d" % (pid, off)
        last[pid] = cc
    return len(data) // 188, gaps


def tcp_state(s):
    """The kernel's TCP state of a client socket, read without touching its
    data: 1 established, 7 closed (the server reset it)."""
    return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


TCP_CLOSE = 7


def never_reading(rcvbuf=4096):
    """A client that connects and never reads."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", PORT))
    return s


def dropped(s):
    """True when the server has reset the connection."""
    return tcp_state(s) == TCP_CLOSE


class Reader(threading.Thread):
    """A TCP client that reads the stream; `paused` stops it reading; with
    `pace` it reads at most 16 KiB and then sleeps that many seconds."""

    def __init__(self, rcvbuf=None, pace=None):
        super().__init__(daemon=True)
        self.s = socket.socket()
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.connect(("127.0.0.1", PORT))
        self.s.settimeout(20)
        self.data = bytearray()
        self.lock = threading.Lock()
        self.go = threading.Event()
        self.go.set()
        self.stop = False
        self.error = None
        self.pace = pace

    def run(self):
        try:
            while not self.stop:
                self.go.wait()
                b = self.s.recv(16384 if self.pace else 65536)
                if not b:
                    break
                with self.lock:
                    self.data += b
                if self.pace:
                    time.sleep(self.pace)
        except OSError as e:
            if not self.stop:
                self.error = e

    def received(self):
        with self.lock:
            return len(self.data)

    def finish(self):
        self.stop = True
        self.go.set()
        self.s.shutdown(socket.SHUT_RDWR)
        self.join(20)
        self.s.close()
        # Whole packets only: a client stopped between reads may end inside one.
        return bytes(self.data[:len(self.data) // 188 * 188])


class TcpStream(qeltest.E2ETest):
    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)

    def noise_input(self):
        """A picture of noise, so that the encoder meets its bit rate."""
        path = self.root.p("sim/noise.y4m")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "nullsrc=s=1024x768,geq=lum='random(1)*255':cb=128:cr=128", "-frames:v", "10",
                        "-pix_fmt", "yuv420p", "-y", path], check=True, timeout=60)
        self.root.set_input(family="vga", width=1024, height=768, refresh=60, source="file:" + path)

    def run_encoder(self, port=PORT, bit_rate=2000, stall=None):
        self.root.write_config({"video_std": "XGA", "video_bit_rate": bit_rate, "video_frame_rate": 25,
                                "intra_frame_interval": 25, "network": "tcp", "ip": "127.0.0.1",
                                "port": port, "audio_enable": 1})
        enc = self.start("qelEnc.slave", env={"QEL_STREAM_STALL_TIMEOUT": str(stall)} if stall else None)
        qeltest.wait_for(lambda: self.listening(PORT if port <= 1024 else port), 20, what="the TCP server")
        return enc

    @staticmethod
    def listening(port):
        with open("/proc/net/tcp") as f:
            return any(l.split()[1].endswith(":%04X" % port) and l.split()[3] == "0A" for l in f.readlines()[1:])

    def test_ffprobe_plays_the_stream_with_video_and_audio(self):
        self.run_encoder(port=1024)  # 1024 or less serves on 1234
        r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "15000000", "-f", "mpegts",
                            "-show_entries", "stream=codec_name,width,height:program=program_id",
                            "-of", "compact", "tcp://127.0.0.1:%d" % PORT],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("codec_name=h264|width=1024|height=768", r.stdout)
        self.assertIn("codec_name=aac", r.stdout)

    def test_eight_clients_receive_and_a_ninth_is_refused(self):
        enc = self.run_encoder()
        readers = [Reader() for _ in range(8)]
        for r in readers:
            r.start()
        readers[0].s.sendall(b"bytes the server reads and drops")
        qeltest.wait_for(lambda: all(r.received() > 100000 for r in readers), 30, what="8 clients to receive")
        # The ninth is accepted and closed at once.
        s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
        self.assertEqual(s.recv(100), b"")
        s.close()
        for r in readers:
            packets, gaps = ts_check(r.finish())
            self.assertEqual(gaps, 0)
            self.assertIsNone(r.error)
        # A place freed by a client that left is taken by the next one.
        again = Reader()
        again.start()
        qeltest.wait_for(lambda: again.received() > 10000, 30, what="a client after the others left")
        ts_check(again.finish())
        self.assertTrue(enc.alive())

    def test_a_client_that_stops_reading_holds_nobody_and_gets_only_intact_packets(self):
        self.noise_input()
        # It stops for longer than the default stall time would allow.
        enc = self.run_encoder(bit_rate=8000, stall=3600)
        stalled = Reader(rcvbuf=4096)
        live = Reader()
        stalled.start()
        live.start()
        qeltest.wait_for(lambda: stalled.received() > 50000, 30, what="the first client to receive")
        stalled.go.clear()
        # The other client goes on; once it has received more than two laps
        # of the ring, the frame the stalled client's sender holds has been
        # overwritten in the ring.
        mark = live.received()
        qeltest.wait_for(lambda: live.received() - mark > 2 * LAP, 120, interval=0.2,
                         what="the other client to get two laps of the ring")
        before = stalled.received()
        stalled.go.set()
        qeltest.wait_for(lambda: stalled.received() - before > 500000, 30, what="the stalled client to read on")
        packets, gaps = ts_check(stalled.finish())
        self.assertGreater(gaps, 0)
        enc.wait_output(r"<w>tcp: connfd\[\d+\] frame overtaken by the writer", 10)
        ts_check(live.finish())
        # What it received plays.
        path = self.root.p("sim/stalled.ts")
        with open(path, "wb") as f:
            f.write(stalled.data[:len(stalled.data) // 188 * 188])
        r = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                            "-show_entries", "stream=codec_name,nb_read_packets", "-of", "compact", path],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("codec_name=h264", r.stdout)
        self.assertTrue(enc.alive())

    def ffprobe_plays(self):
        r = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "15000000", "-f", "mpegts",
                            "-show_entries", "stream=codec_name", "-of", "compact", "tcp://127.0.0.1:%d" % PORT],
                           capture_output=True, text=True, timeout=60)
        return r.returncode == 0 and "codec_name=h264" in r.stdout

    def test_clients_that_never_read_give_their_places_to_new_viewers_and_a_slow_reader_stays(self):
        self.noise_input()
        enc = self.run_encoder(stall=3)
        # Eight clients that never read hold every place until they have
        # taken nothing for the stall time; then the server resets them and
        # a ninth viewer is served.
        idle = [never_reading() for _ in range(8)]
        qeltest.wait_for(lambda: all(dropped(s) for s in idle), 60, interval=0.2,
                         what="the clients that never read to be dropped")
        qeltest.wait_for(self.ffprobe_plays, 60, interval=0.5, what="ffprobe to be served")
        # A client that reads slowly keeps its place beside one that never
        # reads, and gets whole packets.
        slow = Reader(rcvbuf=16384, pace=0.3)
        slow.start()
        idle.append(never_reading())
        qeltest.wait_for(lambda: dropped(idle[-1]), 60, interval=0.2, what="the client that never reads to be dropped")
        mark = slow.received()
        qeltest.wait_for(lambda: slow.received() > mark + 200000, 60, what="the slow reader to read on")
        self.assertEqual(tcp_state(slow.s), 1)
        ts_check(slow.finish())
        self.assertIsNone(slow.error)
        for s in idle:
            s.close()
        self.assertTrue(enc.alive())


if __name__ == "__main__":
    unittest.main()
