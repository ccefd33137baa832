"""Audio in the encoder's streams, checked the way an operator would: ffprobe
on the live UDP and RTSP streams, the AAC copied out with ffmpeg into an ADTS
file whose headers are read here, the decoded tone measured, and the audio and
video time stamps of a recording compared. On the HDMI board the audio comes
from the video input, and a change of its rate while streaming is followed."""
import os
import signal
import struct
import subprocess
import time
import unittest

import qeltest

TONE = 440  # the simulated line input's tone (left); the right is 1.5x
ADTS_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000]


def udp_url(port, timeout_s=15):
    return "udp://127.0.0.1:%d?timeout=%d" % (port, timeout_s * 1000000)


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


class AudioTest(qeltest.E2ETest):
    """The encoder with audio on, sending UDP to a port of this host or
    serving RTSP on 8554."""
    port = 5120
    rtsp_url = "rtsp://127.0.0.1:8554/webcam"
    scenario = {"tone": TONE}

    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)
        self.root.set_input(**self.scenario)

    def configure(self, network="udp", **extra):
        self.network = network
        cfg = {"video_std": "XGA", "video_bit_rate": 1000, "video_frame_rate": 25, "intra_frame_interval": 25,
               "network": network, "ip": "127.0.0.1", "port": self.port if network == "udp" else 8554,
               "audio_enable": 1}
        cfg.update(extra)
        self.root.write_config(cfg)

    def source(self):
        if self.network == "rtsp":
            return ["-rtsp_transport", "tcp", "-i", self.rtsp_url]
        return ["-analyzeduration", "1000000", "-f", "mpegts", "-i", udp_url(self.port)]

    def start_encoder(self):
        enc = self.start("qelEnc.slave")
        if self.network == "rtsp":
            enc.wait_output(r"using url", timeout=15, stream="err")
        return enc

    def probe_audio(self):
        """The stream's audio as ffprobe sees it (a dict), checked to be AAC
        in 2 channels."""
        r = subprocess.run(["ffprobe", "-v", "error"] + self.source() +
                           ["-show_entries", "stream=id,codec_type,codec_name,sample_rate,channels", "-of", "compact"],
                           capture_output=True, text=True, timeout=40)
        streams = [dict(kv.split("=", 1) for kv in line.split("|")[1:] if "=" in kv)
                   for line in r.stdout.splitlines() if line.startswith("stream|")]
        audio = [st for st in streams if st.get("codec_type") == "audio"]
        self.assertTrue(audio, "no audio stream: %s %s" % (streams, r.stderr))
        self.assertEqual((audio[0]["codec_name"], audio[0]["channels"]), ("aac", "2"), audio[0])
        return audio[0]

    def copy_adts(self, seconds, out):
        """`seconds` of the stream's AAC copied into an ADTS file by ffmpeg."""
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + self.source() +
                           ["-t", str(seconds), "-map", "0:a", "-c:a", "copy", "-f", "adts", out],
                           capture_output=True, text=True, timeout=seconds + 40)
        self.assertEqual(r.returncode, 0, r.stderr)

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

    def test_line_input_rates_reach_the_streams_as_stereo_aac(self):
        # Each case: the live stream probed, then its AAC copied out as ADTS
        # and decoded. The bit rate is the default (lowered at 16000 Hz).
        for network, rate in (("udp", 44100), ("udp", 16000), ("rtsp", 22050)):
            with self.subTest(network=network, rate=rate):
                self.configure(network, audio_samplerate=rate)
                enc = self.start_encoder()
                try:
                    audio = self.probe_audio()
                    self.assertEqual(audio["sample_rate"], str(rate))
                    if network == "udp":
                        self.assertEqual(audio["id"], "0x66", "AAC on PID 102")
                    aac = self.root.p("sim/%s%d.aac" % (network, rate))
                    self.copy_adts(3, aac)
                    self.stop_encoder(enc)
                finally:
                    enc.stop()  # before the next case binds the same ports
                self.check_adts_and_tone(aac, rate)

    def test_audio_and_video_time_stamps_stay_together_over_30_seconds(self):
        rate = 32000
        self.configure(audio_samplerate=rate)
        ts = self.root.p("sim/raw.ts")
        # The datagrams as they come, so that the file keeps the encoder's
        # own multiplex and time stamps.
        arrivals = []
        started = time.monotonic()
        enc = qeltest.record_udp(self.port, 30, ts, lambda: self.start("qelEnc.slave"), arrivals)
        self.stop_encoder(enc)
        pkts = qeltest.ts_packet_times(ts, positions=True)
        # One clock for both: video and audio are stamped with their capture
        # times on the host's monotonic clock.
        qeltest.check_capture_clock(self, pkts, arrivals, started)
        pkts = [(kind, t) for kind, t, _ in pkts]
        audio = [t for k, t in pkts if k == "audio"]
        video = [t for k, t in pkts if k == "video"]
        self.assertGreater(len(video), 25 * 25)
        self.assertGreater(len(audio), 25 * rate // 1024)
        qeltest.check_sample_clock(self, audio, rate, enc.errors())
        # The video time stamps are capture times of the 60 Hz input's
        # pictures (25 a second: every 2nd or 3rd): whole input periods apart.
        steps = [b - a for a, b in zip(video, video[1:])]
        off = [s for s in steps if round(s / 1500) < 1 or abs(s - round(s / 1500) * 1500) > 90]
        self.assertEqual(off, [], "video steps of no whole number of input periods")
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

    def test_a_change_of_the_embedded_rate_rebuilds_the_chain_and_the_streams_follow(self):
        for network in ("udp", "rtsp"):
            with self.subTest(network=network):
                self.root.set_input(**self.scenario)
                self.configure(network, video_std="HDMI_SVGA_60", audio_samplerate=16000)
                enc = self.start_encoder()
                try:
                    enc.wait_output(r"audio:fromVideo=1\n")
                    enc.wait_output(r"audio: Get new value of envp->sampleRate = 48000\n", timeout=20)
                    self.assertEqual(self.probe_audio()["sample_rate"], "48000")
                    # The receiver's file: the encoder's choice of the embedded
                    # audio first, then the rate, which the thread never writes.
                    self.assertEqual(self.root.read("proc/adv7441/audio"), "1 48000\n")

                    # The source changes its rate while the encoder streams.
                    r = subprocess.run([os.path.join(qeltest.BIN, "qel-siminput"), self.root.path, "hdmi",
                                        "800x600p60", "--audio-rate=44100"], capture_output=True, text=True, timeout=10)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    enc.wait_output(r"audio samplerate change from 48000 to 44100 \n", timeout=20)
                    enc.wait_output(r"audio: Get new value of envp->sampleRate = 44100\n", timeout=20)
                    self.assertEqual(self.root.read("proc/adv7441/audio"), "1 44100\n")
                    self.assertEqual(self.probe_audio()["sample_rate"], "44100")
                    if network == "rtsp":
                        # The new rate reached the library (option 7): the RTSP
                        # glue describes the stream with it.
                        enc.wait_output(r"rtsp get new samplerate=44100 \n", stream="err")
                    aac = self.root.p("sim/after_%s.aac" % network)
                    self.copy_adts(3, aac)
                    self.stop_encoder(enc)
                    self.check_adts_and_tone(aac, 44100)
                    out = enc.output()
                    # One rebuild: encoder and sound device made twice each.
                    self.assertEqual(out.count("audio: Aenc1_getInBufSize(hAe1) = "), 2, out[-3000:])
                    self.assertEqual(out.count("sAttrs.rightGain = "), 2)
                finally:
                    enc.stop()  # before the next case binds the same ports


if __name__ == "__main__":
    unittest.main()
