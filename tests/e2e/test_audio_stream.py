"""Audio in the encoder's streams, checked the way an operator would: ffprobe
on the live UDP stream, the AAC copied out with ffmpeg into an ADTS file whose
headers are read here, the decoded tone measured, and the audio and video time
stamps of a recording compared. On the HDMI board the audio comes from the
video input, and a change of its rate while streaming is followed."""
import os
import signal
import socket
import struct
import subprocess
import time
import unittest

import qeltest

TONE = 440  # the simulated line input's tone (left); the right is 1.5x
ADTS_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000]


def udp_port_bound(port):
    with open("/proc/net/udp") as f:
        return any(len(l.split()) > 1 and l.split()[1].endswith(":%04X" % port) for l in f)


def udp_url(port, timeout_s=15):
    return "udp://127.0.0.1:%d?timeout=%d" % (port, timeout_s * 1000000)


def probe_live(port):
    """The live stream's elementary streams as ffprobe sees them: a list of dicts."""
    r = subprocess.run(["ffprobe", "-v", "error", "-analyzeduration", "2000000", "-f", "mpegts", "-i", udp_url(port, 10),
                        "-show_entries", "stream=id,codec_type,codec_name,sample_rate,channels", "-of", "compact"],
                       capture_output=True, text=True, timeout=40)
    streams = []
    for line in r.stdout.splitlines():
        if line.startswith("stream|"):
            streams.append(dict(kv.split("=", 1) for kv in line.split("|")[1:] if "=" in kv))
    return streams, r.stderr


def audio_of(streams):
    a = [s for s in streams if s.get("codec_type") == "audio"]
    return a[0] if a else None


def adts_frames(data):
    """(sampling index, channel configuration, frame length) of every ADTS
    frame; raises when the frames do not follow each other to the end."""
    frames, pos = [], 0
    while pos < len(data):
        h = data[pos:pos + 7]
        if len(h) < 7 or h[0] != 0xFF or (h[1] & 0xF6) != 0xF0:
            raise AssertionError("no ADTS sync at byte %d of %d" % (pos, len(data)))
        index = (h[2] >> 2) & 0x0F
        channels = ((h[2] & 1) << 2) | (h[3] >> 6)
        length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5)
        if length < 7 or pos + length > len(data):
            raise AssertionError("ADTS frame at byte %d has length %d" % (pos, length))
        frames.append((index, channels, length))
        pos += length
    return frames


def decode_pcm(path):
    """Decoded 16-bit stereo samples at the stream's own rate: (left, right)."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "s16le", "-ac", "2", "-"],
                       capture_output=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("decoding %s failed: %s" % (path, r.stderr.decode("utf-8", "replace")))
    n = len(r.stdout) // 4
    pcm = struct.unpack("<%dh" % (2 * n), r.stdout[:4 * n])
    return pcm[0::2], pcm[1::2]


def tone_frequency(samples, rate):
    """Frequency from the rising zero crossings (interpolated between samples)
    from the first crossing to the last, skipping the encoder's start-up."""
    crossings = []
    for i in range(max(1, rate // 10), len(samples)):
        a, b = samples[i - 1], samples[i]
        if a < 0 <= b:
            crossings.append(i - 1 + (-a) / (b - a))
    if len(crossings) < 3:
        return 0.0
    return (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])


def packet_times(path):
    """(codec_type, pts in seconds) of every packet in the order the packets
    start in the file. (The demuxer hands out a video PES, which has no
    length, only when the next one starts, so its own order lags.)"""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time,pos", "-of", "csv=p=0",
                        path], capture_output=True, text=True, timeout=60)
    out = []
    for line in r.stdout.splitlines():
        f = line.strip().strip(",").split(",")
        if len(f) >= 3 and f[1] != "N/A" and f[2] != "N/A":
            out.append((int(f[2]), f[0], float(f[1])))
    return [(kind, t) for _, kind, t in sorted(out)]


class AudioTest(qeltest.E2ETest):
    """The encoder in UDP mode to a port of this host, with audio on."""
    port = 5120
    scenario = {"tone": TONE}

    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)
        self.root.set_input(**self.scenario)

    def configure(self, **extra):
        cfg = {"video_std": "XGA", "video_bit_rate": 1000, "video_frame_rate": 25, "intra_frame_interval": 25,
               "network": "udp", "ip": "127.0.0.1", "port": self.port, "audio_enable": 1}
        cfg.update(extra)
        self.root.write_config(cfg)

    def record(self, seconds, codec_args, out, start=None):
        """Records `seconds` of the live stream into `out` with ffmpeg,
        listening before the encoder starts (start() starts it)."""
        rec = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-y", "-analyzeduration", "2000000",
                                "-f", "mpegts", "-i", udp_url(self.port), "-t", str(seconds)] + codec_args + [out],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            qeltest.wait_for(lambda: udp_port_bound(self.port), 10, what="ffmpeg to listen")
            enc = start() if start else None
            rec_out, _ = rec.communicate(timeout=seconds + 40)
        finally:
            if rec.poll() is None:
                rec.kill()
                rec.wait()
        self.assertEqual(rec.returncode, 0, rec_out)
        return enc

    def stop_encoder(self, enc):
        enc.signal(signal.SIGINT)
        self.assertEqual(enc.wait(), 0)

    def check_adts_and_tone(self, path, rate):
        with open(path, "rb") as f:
            frames = adts_frames(f.read())
        self.assertGreater(len(frames), rate // 1024, "at least a second of frames")
        self.assertEqual({(i, c) for i, c, _ in frames}, {(ADTS_RATES.index(rate), 2)},
                         "every frame: the configured rate's index, 2 channels")
        left, right = decode_pcm(path)
        for name, samples, want in (("left", left, TONE), ("right", right, TONE * 1.5)):
            f = tone_frequency(samples, rate)
            self.assertAlmostEqual(f, want, delta=want * 0.01, msg="%s channel: %.2f Hz" % (name, f))



class LineInput(AudioTest):
    """VGA board: the audio is the line input's, at the configured rate."""

    def test_line_input_rates_reach_the_stream_as_stereo_aac(self):
        # Each rate: the live stream probed, then the AAC copied out as ADTS
        # and decoded. The bit rate is the default; at 16000 Hz it is lowered.
        for rate in (44100, 16000):
            with self.subTest(rate=rate):
                self.configure(audio_samplerate=rate)
                aac = self.root.p("sim/a%d.aac" % rate)
                enc = self.record(4, ["-map", "0:a", "-c:a", "copy", "-f", "adts"], aac,
                                  start=lambda: self.start("qelEnc.slave"))
                streams, err = probe_live(self.port)
                self.stop_encoder(enc)
                audio = audio_of(streams)
                self.assertIsNotNone(audio, "%s %s" % (streams, err))
                self.assertEqual((audio["codec_name"], audio["sample_rate"], audio["channels"], audio["id"]),
                                 ("aac", str(rate), "2", "0x66"))
                self.check_adts_and_tone(aac, rate)
                enc.stop()
                self.procs.remove(enc)

    def capture_raw(self, seconds, out):
        """Writes the datagrams of `seconds` of the live stream to `out` as
        they arrive, so that the file keeps the encoder's own multiplex."""
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        rx.bind(("127.0.0.1", self.port))
        self.addCleanup(rx.close)
        enc = self.start("qelEnc.slave")
        rx.settimeout(15)
        with open(out, "wb") as f:
            f.write(rx.recv(65536))
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                f.write(rx.recv(65536))
        return enc

    def test_audio_and_video_time_stamps_stay_together_over_30_seconds(self):
        rate = 32000
        self.configure(audio_samplerate=rate)
        ts = self.root.p("sim/raw.ts")
        enc = self.capture_raw(30, ts)
        self.stop_encoder(enc)
        pkts = packet_times(ts)
        audio = [t for k, t in pkts if k == "audio"]
        video = [t for k, t in pkts if k == "video"]
        self.assertGreater(len(video), 25 * 25)
        self.assertGreater(len(audio), 25 * rate // 1024)
        # In the order the encoder sent them, the latest audio and the latest
        # video time stamp are never more than 100 ms apart.
        last = {}
        worst = 0.0
        for kind, t in pkts:
            last[kind] = t
            if "audio" in last and "video" in last:
                worst = max(worst, abs(last["audio"] - last["video"]))
        self.assertLess(worst, 0.1, "audio and video time stamps %.3f s apart" % worst)
        # The audio time stamps follow the samples: after n frames of 1024
        # samples the time stamp is n x 1024 / rate on, within 100 ms, so no
        # frame went missing and the clock is the samples' clock.
        drift = max(abs((t - audio[0]) - n * 1024.0 / rate) for n, t in enumerate(audio))
        self.assertLess(drift, 0.1, "audio time stamps drift from the sample count by %.3f s" % drift)
        # And the recording's AAC is that rate's, with the tone.
        aac = self.root.p("sim/raw.aac")
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", ts, "-map", "0:a", "-c:a", "copy",
                            "-f", "adts", aac], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_adts_and_tone(aac, rate)

class EmbeddedAudio(AudioTest):
    """HDMI board with an HDMI standard: the audio is the video input's, at
    the rate the receiver reports."""
    board_type = 1
    scenario = {"family": "hdmi", "width": 800, "height": 600, "refresh": 60, "audio_rate": 48000, "tone": TONE}

    def test_a_change_of_the_embedded_rate_rebuilds_the_chain_and_the_stream_follows(self):
        self.configure(video_std="HDMI_SVGA_60", audio_samplerate=16000)
        enc = self.start("qelEnc.slave")
        enc.wait_output(r"audio:fromVideo=1\n")
        enc.wait_output(r"audio: Get new value of envp->sampleRate = 48000\n", timeout=20)
        streams, err = probe_live(self.port)
        audio = audio_of(streams)
        self.assertIsNotNone(audio, "%s %s" % (streams, err))
        self.assertEqual((audio["codec_name"], audio["sample_rate"], audio["channels"]), ("aac", "48000", "2"))
        # The embedded rate was never this thread's to write: the receiver's
        # file says 48000, the encoder's selection of the embedded audio first.
        self.assertEqual(self.root.read("proc/adv7441/audio"), "1 48000\n")

        # The source changes its rate while the encoder streams.
        r = subprocess.run([os.path.join(qeltest.BIN, "qel-siminput"), self.root.path, "hdmi", "800x600p60",
                            "--audio-rate=44100"], capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        enc.wait_output(r"audio samplerate change from 48000 to 44100 \n", timeout=20)
        enc.wait_output(r"audio: Get new value of envp->sampleRate = 44100\n", timeout=20)
        self.assertEqual(self.root.read("proc/adv7441/audio"), "1 44100\n")
        streams, err = probe_live(self.port)
        audio = audio_of(streams)
        self.assertIsNotNone(audio, "%s %s" % (streams, err))
        self.assertEqual((audio["codec_name"], audio["sample_rate"], audio["channels"]), ("aac", "44100", "2"))
        aac = self.root.p("sim/after.aac")
        self.record(3, ["-map", "0:a", "-c:a", "copy", "-f", "adts"], aac)
        self.check_adts_and_tone(aac, 44100)
        self.stop_encoder(enc)
        out = enc.output()
        # One rebuild: the encoder made twice, the sound device twice.
        self.assertEqual(out.count("audio: Aenc1_getInBufSize(hAe1) = "), 2, out[-3000:])
        self.assertEqual(out.count("sAttrs.rightGain = "), 2)


if __name__ == "__main__":
    unittest.main()
