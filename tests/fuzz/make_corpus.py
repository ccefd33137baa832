#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: a few valid inputs each, in
the input layout each target's header describes. Run it again after a
target's layout changes; crash reproducers kept in a corpus are not touched."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
seeds = {}


def seed(target, name, data):
    seeds.setdefault(target, {})[name] = data if isinstance(data, bytes) else data.encode()


# ---- RTSP ----
URL = "rtsp://127.0.0.1:8554/webcam"
def req(method, url, cseq, *headers, body=""):
    lines = ["%s %s RTSP/1.0" % (method, url), "CSeq: %d" % cseq] + list(headers)
    if body:
        lines.append("Content-Length: %d" % len(body))
    return "\r\n".join(lines) + "\r\n\r\n" + body

tcp_session = (req("OPTIONS", URL, 1) + req("DESCRIBE", URL, 2, "Accept: application/sdp")
               + req("SETUP", URL + "/track1", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1")
               + req("SETUP", URL + "/track2", 4, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3",
                     "Session: 1")
               + req("PLAY", URL + "/", 5, "Session: 1", "Range: npt=0.000-")
               + req("GET_PARAMETER", URL + "/", 6, "Session: 1")
               + req("TEARDOWN", URL + "/", 7, "Session: 1"))
udp_session = (req("DESCRIBE", URL, 1)
               + req("SETUP", URL + "/track2", 2, "Transport: RTP/AVP;unicast;client_port=40000-40001")
               + req("PLAY", URL, 3, "Session: 1")
               + req("PAUSE", URL, 4, "Session: 1")
               + req("SET_PARAMETER", URL, 5, "Session: 1", "Content-Type: text/parameters",
                     body="x: y\r\n"))
for t in ("rtsp_request", "rtsp_server"):
    seed(t, "options", req("OPTIONS", URL, 1, "User-Agent: LibVLC/3.0"))
    seed(t, "tcp_session", tcp_session)
    seed(t, "udp_session", udp_session)
seed("rtsp_request", "relative_url", req("SETUP", "webcam/track1?q=1", 1,
                                          "Transport: RTP/AVP/TCP;interleaved=4-5,RTP/AVP;client_port=5000-5001"))

# ---- configuration file (first byte: board type) ----
seed("params", "rtsp_hdmi", b"\x01" + b"<Qelvanta Configure File Ver 2.0>\n# comment\n[section]\n"
     b"video_std=HDMI_1920x1080_60Hz\nnetwork=rtsp\nport=8554\nvideo_bit_rate=4000\nip=192.168.1.200\n"
     b"video_frame_rate=30\nintra_frame_interval=60\naudio_enable=1\naudio_samplerate=48000\n"
     b"url=rtmp://Host/Live/KeyAB\nvolume=150\n")
seed("params", "udp_vga_crlf", b"\x03" + b"<Qelvanta Configure File Ver 2.0>\r\nnetwork=udp\r\nip=0.0.0.0\r\n"
     b"port=5000\r\nmax_conn=3\r\nimage_width=1024\r\nimage_height=768\r\naudio_compress=2\r\n")

# ---- FIFO records (first byte: 0 video, 1 capture, 2 destination; then [length][bytes]) ----
def w(b):
    return bytes([len(b)]) + b
live = b"qelf" + struct.pack("<i", 512) + struct.pack("<iiii5i", 36, 4000, 30, 60, 0, 0, 0, 0, 0)
seed("fifo", "video_live_change", b"\x00" + w(live) + w(live[:20]) + w(live[20:]))
seed("fifo", "video_other_type", b"\x00" + w(b"qelf" + struct.pack("<i", 256)) + w(live))
reload = b"qelh" + struct.pack("<i", 256)
seed("fifo", "capture_reload", b"\x01" + w(reload) + w(b"xyz") + w(reload))
dest = struct.pack("<i16si", 5000, b"192.168.1.20", 1)
seed("fifo", "destination", b"\x02" + w(dest) + w(struct.pack("<i16si", -1, b"", 0)) + w(dest[:10]))

# ---- register service (first byte: index into the board types 1, 3, 7, 9, 2) ----
def msg(code, body=b""):
    return b"qel" + bytes([code]) + body
def regs(chip, pairs, count=None):
    reg = bytes(r for r, _ in pairs).ljust(256, b"\0")
    val = bytes(v for _, v in pairs).ljust(256, b"\0")
    return struct.pack("<ihhi", 524, chip << 1, len(pairs) if count is None else count, 0) + reg + val
seed("regsvc", "get_i2c", b"\x00" + msg(0xC1, regs(0x21, [(5, 0), (6, 0)])))
seed("regsvc", "get_i2c_all", b"\x00" + msg(0xC1, regs(0x21, [], count=300)))
seed("regsvc", "set_i2c_vga", b"\x01" + msg(0xC0, regs(0x4C, [(0x10, 0x22)])))
seed("regsvc", "get_spi_sdi", b"\x02" + msg(0xCA, struct.pack("<ihhi", 524, 0, 2, 0)
                                            + struct.pack("<2H", 8, 0).ljust(256, b"\0") + bytes(256)))
seed("regsvc", "get_window", b"\x00" + msg(0xF1))
seed("regsvc", "set_window", b"\x00" + msg(0xF3, struct.pack("<4i", 10, 20, 1000, 700)))
seed("regsvc", "drop_window", b"\x00" + msg(0xF3, struct.pack("<4i", -1, -1, 800, 600)))
seed("regsvc", "get_custom", b"\x00" + msg(0xF5))
seed("regsvc", "set_custom_invalid", b"\x00" + msg(0xF4, struct.pack("<IIiIHHhhiHHHH", 0, 1024, 60,
                                                                   108000000, 1688, 1066, 0, 0, 1, 0, 0, 0, 0)))

# ---- demand service (first byte: table size - 1, bit 7 a fixed destination; then [length][bytes]) ----
def demand(port, enable, other=False):
    m = b"qel\xf8" + bytes(12) + struct.pack("<HH", port, enable)
    return bytes([len(m) | (0x80 if other else 0)]) + m
seed("demand", "register_refresh_unregister", b"\x02" + demand(5000, 1) + demand(5000, 2) + demand(5001, 1, True)
     + demand(5002, 1) + demand(5003, 2) + demand(5000, 0) + demand(0, 1))
seed("demand", "fixed_destination", b"\x87" + demand(5000, 1) + bytes([3]) + b"qel")

# ---- scenario file ----
seed("scenario", "hdmi_1080p", "signal=1\nfamily=hdmi\nwidth=1920\nheight=1080\nrefresh=60\ninterlaced=0\n"
     "source=pattern\nfree_run=1\nstill_auto=2\nquerystd_eagain=1\naudio_rate=48000\ntone=440\n")
seed("scenario", "no_signal", "# no input\nsignal=0\nfree_run=0\nwav=/tmp/x.wav\nsource=file:/tmp/clip.y4m\n")

# ---- overlay ----
def region(enable, text):
    t = [ord(c) for c in text][:64]
    return (struct.pack("<iiiii", 0, enable, 0, 5, 10) + struct.pack("<64H", *(t + [0] * (64 - len(t))))
            + struct.pack("<i", len(t)) + bytes(28))
cfg = bytes(8) + region(1, "Camera A 中") + region(1, "")
seed("osd_config", "text_and_clock_720", struct.pack("<H", 720) + cfg)
seed("osd_config", "clock_only_narrow", struct.pack("<H", 100) + bytes(8) + region(0, "x") + region(1, ""))
def font_line(code, n):
    return "value=%x\tdata={%s}\n" % (code, " ".join("%02x" % ((code * 7 + i) & 0xFF) for i in range(n)))
seed("osd_font", "small", "".join([font_line(ord("?"), 16)] + [font_line(ord(c), 16) for c in "0123456789 /:Ab7"]
                                  + [font_line(0xE9, 16), font_line(0x4E2D, 32)]))
seed("osd_font", "prefixed_missing_glyphs", "value=0x3f\tdata={%s}\n" % " ".join(["00"] * 16))

# ---- raw packager (first byte: bit 0 key frame, the rest the idr_pic_id counter) ----
class Bits:
    def __init__(self):
        self.bits = []
    def put(self, v, n):
        self.bits += [(v >> i) & 1 for i in range(n - 1, -1, -1)]
    def ue(self, v):
        v += 1
        n = v.bit_length()
        self.put(0, n - 1)
        self.put(v, n)
    def se(self, v):
        self.ue(2 * v - 1 if v > 0 else -2 * v)
    def nal(self, header):
        self.put(1, 1)
        while len(self.bits) % 8:
            self.bits.append(0)
        out = bytes(int("".join(map(str, self.bits[i:i + 8])), 2) for i in range(0, len(self.bits), 8))
        return b"\0\0\0\1" + bytes([header]) + out
def key_frame(slice_type=7):
    sps = Bits()
    for v, n in ((66, 8), (0, 8), (30, 8)):
        sps.put(v, n)
    for v in (0, 0, 2, 1):
        sps.ue(v)
    sps.put(0, 1); sps.ue(19); sps.ue(14); sps.put(1, 1); sps.put(1, 1); sps.put(0, 1)
    pps = Bits()
    pps.ue(0); pps.ue(0); pps.put(0, 2); pps.ue(0); pps.ue(0); pps.ue(0); pps.put(0, 3)
    pps.se(0); pps.se(0); pps.se(0); pps.put(1, 1); pps.put(0, 1); pps.put(0, 1)
    sl = Bits()
    sl.ue(0); sl.ue(slice_type); sl.ue(0); sl.put(0, 4); sl.put(0, 1); sl.se(-3); sl.ue(0)
    for _ in range(40):
        sl.put(0x5A, 8)
    return sps.nal(0x67) + pps.nal(0x68) + sl.nal(0x61)
seed("raw_pack", "key_i_slice", b"\x07" + key_frame())
seed("raw_pack", "key_p_slice", b"\x01" + key_frame(5))
seed("raw_pack", "inter_frame", b"\x00" + b"\0\0\0\1\x41" + bytes(range(1, 60)))

# ---- RTSP glue sources (first byte: buffer size / 64; then [kind][length LE16][bytes]) ----
def frame(kind, b):
    return bytes([kind]) + struct.pack("<H", len(b)) + b
def adts(payload, crc=False):
    n = (9 if crc else 7) + len(payload)
    h = bytes([0xFF, 0xF0 if crc else 0xF1, 0x4C, 0x80, (n >> 3) & 0xFF, ((n & 7) << 5) | 0x1F, 0xFC])
    return h + (b"\xab\xcd" if crc else b"") + payload
sps = bytes([0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00,
             0x10, 0x00, 0x00, 0x03, 0x03, 0xc0, 0xf1, 0x83, 0x19, 0x60])
pps = bytes([0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0])
sc = b"\0\0\0\1"
key = sc + sps + sc + pps + sc + b"\x65" + bytes([0x88]) + bytes(range(200)) * 3
seed("rtsp_glue", "av", b"\x04" + frame(1, adts(b"\1\2\3")) + frame(1, adts(b"\4\5", True)) + frame(1, adts(b""))
     + frame(2, key) + frame(0, sc + b"\x41\x9a" + bytes(300)) + frame(0, b"\0\0\1\x41\x9b" + bytes(50)))
seed("rtsp_glue", "small_buffer_big_nal", b"\x00" + frame(2, key) + frame(2, key))

# ---- control protocol: status, time, files, maintenance (first byte: the request) ----
def maint(i, body=b""):
    return bytes([i]) + body
seed("maint_request", "set_board_time", maint(0, struct.pack("<10i", 130, 12, 5, 0, 0, 12, 0, 0, 0, 0)))
seed("maint_request", "set_board_time_overflow", maint(0, struct.pack("<10i", 2**31 - 1, 2**31 - 1, 2**31 - 1, 0, 0,
                                                                   2**31 - 1, 0, 0, 0, 0)))
seed("maint_request", "get_board_time", maint(1))
seed("maint_request", "set_osd", maint(2, bytes(8) + struct.pack("<5i", 0, 1, 0, 0, 0) + "QEL".encode("utf-16-le")
                                       + bytes(368 - 8 - 20 - 6)))
seed("maint_request", "set_saveset_24", maint(4, struct.pack("<5I", 0, 10, 20, 30, 1)))
seed("maint_request", "get_saveset", maint(5))
seed("maint_request", "set_serial", maint(6, struct.pack("<iI", 1, 115200) + bytes(24)))
seed("maint_request", "get_if_status", maint(9))
seed("maint_request", "get_poweron", maint(10))
seed("maint_request", "get_events", maint(11))
seed("maint_request", "set_video_dim", maint(19, struct.pack("<i4h6i", 36, 1024, 768, 10, 20, 0, 0, 0x01C70100, 5, 0, 0)))
seed("maint_request", "set_user_data", maint(20, struct.pack("<ii", 80, 5) + b"hello" + bytes(67)))
seed("maint_request", "save_config_text", "\x05MAX_FILE_SIZE:200MB\nRES_DEV_SIZE:0MB\nMAX_DATA_SIZE:4294967295MB\n"
                                          "FRAMES_PER_SAVE:1\nSAVE_ENABLE:1\n")

# ---- control protocol: text commands (first byte even) and queries (odd) ----
seed("text_request", "setconfigfile", "\x00setconfigfile:filename=osd.config;filecontent=abc")
seed("text_request", "setconfigfile_outside", "\x00setconfigfile:filename=../x;filecontent=abc")
seed("text_request", "setconfigfile_system2", "\x00setconfigfile:filename=qelcfgEnc.system2;filecontent="
                                               "<Qelvanta Configure File Ver 2.0>\nvideo_bit_rate=900\n")
seed("text_request", "setunique", "\x00setunique:SN=12345;ID=T410-1;")
seed("text_request", "lockedid", "\x00lockedid:")
seed("text_request", "setformat", "\x00setformat:")
seed("text_request", "getunique", "\x01getunique:SN=;ID=;")
seed("text_request", "getconfigfile", "\x01getconfigfile:filename=osd.config;")
seed("text_request", "setconfigfile_c1login", "\x00setconfigfile:filename=c1login.cfg;filecontent=user=op\n"
                                               "password=pw42\n")
seed("text_request", "getconfigfile_c1login", "\x01getconfigfile:filename=c1login.cfg;")
seed("text_request", "getconfigfile_update_key", "\x01getconfigfile:filename=update.key;")
seed("text_request", "getedidlock", "\x01getedidlock")
seed("text_request", "clearedid", "\x01clearedid:")
seed("text_request", "getedidinfo", "\x01getedidinfo")
seed("text_request", "getperiphedidinfo", "\x01getperiphedidinfo")

# ---- discovery datagrams (first byte: bit 0 the board has the address 10.77.0.5) ----
own = bytes([10, 77, 0, 5])
def bd(ip, mask, gw, mac=b"\x02\x11\x22\x33\x44\x55"):
    return (struct.pack("<I", 88) + bytes(ip) + bytes(mask) + bytes(gw) + bytes(8) + mac + bytes(2)
            + b"LAB ENC".ljust(32, b"\0") + struct.pack("<i", 3) + bytes(20))
seed("discovery", "announce", b"\x01qel\xe0")
seed("discovery", "status", b"\x00qel\xe5")
seed("discovery", "reboot_own", b"\x01qel\xe8" + struct.pack("<i", 12) + own + bytes(4))
seed("discovery", "reset_reversed", b"\x01qel\xeb" + struct.pack("<i", 12) + own[::-1] + bytes(4))
seed("discovery", "boardconf_static", b"\x07qel\xf0" + own + bd([10, 77, 0, 9], [255, 255, 255, 0], [10, 77, 0, 1])
     + bytes(4))
seed("discovery", "boardconf_dhcp", b"\x01qel\xf0" + own + bd([0] * 4, [0] * 4, [0] * 4) + bytes(4))

# ---- info2master reads (each read: [length / 4][bytes]) ----
def url_rec(url):
    return struct.pack("<III", 0x00616267, 140, 0) + url.encode().ljust(128, b"\0")
u = url_rec("rtsp://10.77.0.5:8554/webcam")
report = struct.pack("<iiihhhh", 20, 1, 2, -3, 4000, 30, 60)
seed("slaveinfo", "url_whole", bytes([35]) + u)
seed("slaveinfo", "url_cut", bytes([10]) + u[:40] + bytes([25]) + u[40:])
seed("slaveinfo", "two_and_report", bytes([52]) + u + struct.pack("<II", 0x00616262, 20) + bytes(12)
     + struct.pack("<II", 0x00616268, 48) + struct.pack("<i", 7) + bytes(36))
seed("slaveinfo", "report_and_bad", bytes([4]) + report[:16] + bytes([7]) + report[16:] + struct.pack("<II", 0x00616267, 100)
     + bytes(16))

# ---- RTMP server: all the server sends (the builders of the e2e test's hostile server) ----
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import test_rtmp_hostile as rtmp  # noqa: E402

# S0, S1 (time, zero, random part) and S2
handshake = b"\x03" + bytes(8) + (bytes(range(256)) * 6)[:1528] + bytes(1536)
def session(chunk=128, csids=(3, 3, 5), before=b""):
    return (handshake + rtmp.control(5, 5000000) + rtmp.control(6, 5000000, b"\x02") + before
            + (rtmp.control(1, chunk) if chunk != 128 else b"") + rtmp.connect_result(1, csids[0], chunk)
            + rtmp.command("_result", 4, None, 1.0, csid=csids[1], chunk=chunk)
            + rtmp.on_status("NetStream.Publish.Start", csid=csids[2], chunk=chunk))
seed("rtmp_server", "nginx", session() + rtmp.ping(7) + rtmp.control(3, 100000)
     + rtmp.on_status("NetStream.Unpublish.Success"))
seed("rtmp_server", "every_form", session(4096, (64, 320, 65599), rtmp.control(5, 0xFFFFFFFF))
     + rtmp.message(8, bytes(300), csid=6, sid=1, chunk=4096) + rtmp.message(2, bytes(4)) + rtmp.control(1, 1)
     + rtmp.message(20, rtmp.amf("onStatus", 0.0, None, {"code": "x"}), csid=5, chunk=1))
seed("rtmp_server", "refused", handshake + rtmp.connect_result(1) + rtmp.command("_result", 4, None, 1.0)
     + rtmp.on_status("NetStream.Publish.BadName", "error"))
seed("rtmp_server", "nested", handshake + rtmp.nested(20))
seed("rtmp_server", "http", b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")

for target, files in seeds.items():
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(d, "seed-" + name), "wb") as f:
            f.write(data)
print("make_corpus: %d targets, %d seeds" % (len(seeds), sum(len(f) for f in seeds.values())), file=sys.stderr)
