"""A stand-in for the supervisor's control protocol on TCP 4010 that answers
QEL_RQ_GETSTATUS (0xE5 -> 0xE6 + the 200-byte qelstatus) and
QEL_RQ_GETSLAVESTATUS (0xC7 -> 0xC8 + the 388-byte slavestatus) with records
laid out as common/status_records.h and common/slave_info.h give them, and
counts the requests it got. Other codes are closed without an answer."""
import socket
import struct
import threading

QEL_RQ_GETSTATUS = 0xE5
QEL_RQ_GETSLAVESTATUS = 0xC7
SLAVEINFO_FULLURL = 0x00616260 + 7
SLAVESTATUS_FILL = 0x08


def qelstatus(boardtype=3, serial=0, sendtype=5, in_w=1024, in_h=768, interface=128, enc_w=1024, enc_h=768,
              audio_kbps=128, audio_hz=44100, audio_mode=0):
    """The 200-byte status record (little-endian, each sub-record with its size)."""
    bd = bytearray(88)
    struct.pack_into("<I", bd, 0, 88)
    struct.pack_into("<i", bd, 64, boardtype)
    struct.pack_into("<i", bd, 80, serial)
    net = bytearray(28)
    struct.pack_into("<IIHH", net, 0, 28, 0, 8554, sendtype)
    per = bytearray(16)
    struct.pack_into("<IHHHHI", per, 0, 16, 0, in_w, in_h, interface, 0)
    vs = bytearray(28)
    struct.pack_into("<I", vs, 0, 28)
    struct.pack_into("<iii", vs, 16, enc_w, enc_h, 1)
    aus = bytearray(16)
    struct.pack_into("<IBBHii", aus, 0, 16, 0, 2, audio_kbps, audio_hz, audio_mode)
    vq = bytearray(12)
    struct.pack_into("<I", vq, 0, 12)
    rec = struct.pack("<I", 200) + bytes(bd + net + per + vs + aus + vq) + bytes(8)
    assert len(rec) == 200
    return rec


def slavestatus(url=None, length=140):
    """The 388-byte record; with url, its SLAVEINFO_FULLURL slot at 248."""
    rec = bytearray([SLAVESTATUS_FILL]) * 388
    struct.pack_into("<i", rec, 0, 388)
    if url is not None:
        raw = url.encode()[:128]
        slot = struct.pack("<III", SLAVEINFO_FULLURL, length, 0) + raw + bytes(128 - len(raw))
        rec[248:248 + 140] = slot
    return bytes(rec)


class FakeMaster:
    """Serves on 127.0.0.1:port until close(). `status` and `slave` are the
    bodies answered (None: close without answering); `reply` may replace the
    whole reply of a code (bytes) to send short or foreign answers."""

    def __init__(self, port=4010, status=None, slave=None):
        self.status = status if status is not None else qelstatus()
        self.slave = slave if slave is not None else slavestatus()
        self.reply = {}
        self.counts = {QEL_RQ_GETSTATUS: 0, QEL_RQ_GETSLAVESTATUS: 0}
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def count(self, code):
        with self.lock:
            return self.counts.get(code, 0)

    def _serve(self):
        while self.running:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with c:
                c.settimeout(2)
                try:
                    req = c.recv(64)
                except OSError:
                    continue
                if len(req) < 4 or req[:3] != b"qel":
                    continue
                code = req[3]
                with self.lock:
                    self.counts[code] = self.counts.get(code, 0) + 1
                    custom = self.reply.get(code)
                    body = {QEL_RQ_GETSTATUS: self.status, QEL_RQ_GETSLAVESTATUS: self.slave}.get(code)
                if custom is not None:
                    c.sendall(custom)
                elif body is not None:
                    c.sendall(b"qel" + bytes([code + 1]) + body)

    def close(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()
