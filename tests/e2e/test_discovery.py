"""The discovery and maintenance protocol as a configuration tool on the LAN
uses it: qel-discover in the peer namespace finds the board by broadcast,
reads its status, re-addresses it (the new address shows on eth0 and in the
next announce, and the encoder restarts), switches it to DHCP without the
responder waiting for a lease, and reboots and resets it through the
system-action layer; malformed and other boards' requests change nothing."""
import json
import os
import re
import socket
import struct
import subprocess
import tempfile
import unittest

import qeltest
import test_net_settings as netset
from netpeer import PEER_IP, Peer, board_if

BOARD_IP = "10.77.0.5"
MAC = netset.MAC
NET_FILE = netset.NET_FILE
PORT = 5190
CONFIG = {"video_std": "XGA", "video_bit_rate": 1000, "video_frame_rate": 25, "intra_frame_interval": 25,
          "network": "udp", "ip": "127.0.0.1", "port": PORT, "audio_compress": 0}

# Runs in the peer namespace: sends datagrams (hex) to 255.255.255.255:4007
# out of peer0 from a port of its own, and prints the answers that reach
# port 5007 (until `want` came or the wait ended) as JSON.
EXCHANGE = r"""
import json, select, socket, sys, time
want, wait = int(sys.argv[1]), float(sys.argv[2])
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
rx.bind(("0.0.0.0", 5007))
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
tx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
tx.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"peer0")
for h in sys.argv[3:]:
    tx.sendto(bytes.fromhex(h), ("255.255.255.255", 4007))
out, end = [], time.monotonic() + wait
while len(out) < want and time.monotonic() < end:
    if select.select([rx], [], [], max(0, end - time.monotonic()))[0]:
        d, a = rx.recvfrom(9000)
        out.append([d.hex(), a[0]])
print(json.dumps(out))
"""


def ip_word(text):
    return struct.unpack("<I", socket.inet_aton(text))[0]


def msg(code, body=b""):
    return b"qel" + bytes([code]) + body


def target(code, word):
    return msg(code, struct.pack("<iII", 12, word, 0))


def bdinfo(ip, mask, gw, mac=MAC, name=b"LAB ENC"):
    a = socket.inet_aton
    return (struct.pack("<I", 88) + a(ip) + a(mask) + a(gw) + bytes(8) + mac + bytes(2) + name.ljust(32, b"\0")
            + struct.pack("<i", 3) + bytes(20))


def boardconf(dst, *args, **kw):
    return msg(0xF0, socket.inet_aton(dst) + bdinfo(*args, **kw) + bytes(4))


class Discovery(qeltest.E2ETest):
    config = CONFIG

    def setUp(self):
        qeltest.need_netns(self)
        super().setUp()
        self.peer = Peer()
        self.addCleanup(self.peer.close)
        self.root.write(NET_FILE, netset.net_record(BOARD_IP, "255.255.255.0", PEER_IP), "wb")
        self.appdir = self.root.p("mnt/apps/dm365_encode")
        os.makedirs(self.appdir, exist_ok=True)
        os.symlink(os.path.join(qeltest.BIN, "qelEnc.slave"), os.path.join(self.appdir, "qelEnc.slave"))

    def start_master(self, env=None):
        e = {"QEL_NET": "real"}
        e.update(env or {})
        p = qeltest.Proc(self.root, "qelEnc.master", env=e, cwd=self.appdir)
        self.procs.append(p)
        p.wait_output(r"Master:start child : ", 20)
        qeltest.wait_for(lambda: self.find(wait=1), 20, what="the board to answer an announce")
        return p

    def tool(self, *args, wait=3):
        r = subprocess.run(["nsenter", "--net=" + self.peer.ns, os.path.join(qeltest.BIN, "qel-discover"), "-i",
                            "peer0", "-t", str(wait)] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        return r.returncode, r.stdout.decode()

    def find(self, wait=3):
        """The lines qel-discover prints for an announce, each once (a late
        answer to an earlier tool's request may come in beside the new one)."""
        rc, out = self.tool("find", wait=wait)
        return sorted(set(out.splitlines())) if rc == 0 else []

    def exchange(self, datagrams, want, wait=15):
        r = self.peer.run("python3", "-c", EXCHANGE, str(want), str(wait), *[d.hex() for d in datagrams],
                          stdout=subprocess.PIPE, timeout=60)
        return [(bytes.fromhex(h), src) for h, src in json.loads(r.stdout)]

    def actions(self):
        path = self.root.p("sim/actions.log")
        if not os.path.exists(path):
            return []
        # "<ms> <command>" a line (the commands end with a line break of their own)
        return [l.split(" ", 1)[1] for l in self.root.read("sim/actions.log").splitlines() if l]

    def encoder_pid(self, master, other_than=None):
        def one():
            for t in os.listdir("/proc/%d/task" % master.p.pid):
                with open("/proc/%d/task/%s/children" % (master.p.pid, t)) as f:
                    for c in (int(x) for x in f.read().split()):
                        try:
                            with open("/proc/%d/cmdline" % c, "rb") as g:
                                if g.read().startswith(b"qelEnc.slave\0") and c != other_than:
                                    return c
                        except OSError:
                            pass
            return None
        return qeltest.wait_for(one, 30, what="an encoder child")

    def test_announce_and_status_answers_and_requests_that_change_nothing(self):
        master = self.start_master()
        lines = self.find()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith('%s mask 255.255.255.0 gateway %s mac %s name "LAB ENC" board 3 ' % (
            BOARD_IP, PEER_IP, netset.mac_text(MAC))), lines)
        self.assertTrue(lines[0].endswith(" from %s" % BOARD_IP), lines)
        rc, out = self.tool("status")
        self.assertEqual(rc, 0)
        self.assertIn("  stream: type 1 to 127.0.0.1 port %d\n" % PORT, out)
        self.assertIn("  video: on 0x0 1000 kbit/s", out)

        # Each answer is broadcast to port 5007, whatever the sender's port.
        (ann, src), (st, _) = self.exchange([msg(0xE0), msg(0xE5)], 2)
        self.assertEqual((len(ann), ann[:4], src), (92, b"qel\xe1", BOARD_IP))
        self.assertEqual(struct.unpack_from("<I4s", ann, 4), (88, socket.inet_aton(BOARD_IP)))
        self.assertEqual((len(st), st[:4], st[8:96]), (204, b"qel\xe6", ann[4:]))

        own = ip_word(BOARD_IP)
        dropped = [
            b"xyz\xe0",                                          # not "qel"
            target(0xE8, own)[:15],                              # reboot one byte short
            target(0xE8, ip_word("10.77.0.77")),                 # another board's reboot
            target(0xEB, own),                                   # reset with the address as it stands
            target(0xEB, 0xFFFFFFFE),                            # reset: not every board
            boardconf("10.77.0.77", "10.77.0.9", "255.255.255.0", PEER_IP),  # another board
            boardconf(BOARD_IP, "10.77.0.9", "255.255.255.0", PEER_IP)[:99],
            boardconf(BOARD_IP, "10.77.0.9", "0.0.0.0", PEER_IP),            # mask 0 with an address
            boardconf(BOARD_IP, "10.77.0.9", "255.255.255.0", "10.78.0.1"),  # gateway outside the subnet
            boardconf(BOARD_IP, "10.77.0.9", "255.255.255.0", PEER_IP, mac=bytes(6)),  # no MAC
            msg(0xE4),                                           # not a discovery request
        ]
        # The announce after them is answered once they are all handled.
        answers = self.exchange(dropped + [msg(0xE0)], 1)
        self.assertEqual([len(a) for a, _ in answers], [92])
        self.assertEqual(self.actions(), [])
        self.assertEqual(board_if(), (["%s/24" % BOARD_IP], netset.mac_text(MAC), [PEER_IP]))
        self.assertEqual(self.root.read(NET_FILE, "rb"), netset.net_record(BOARD_IP, "255.255.255.0", PEER_IP))
        out = master.output()
        self.assertIn("not this board", out)
        self.assertEqual(out.count("<w>:master:board info network params invalid"), 3)
        for line in ("bad message, just drop! qel", "bad message, just drop QEL_RQ_RESTARTCMD:!",
                     "bad message, just drop QEL_RQ_SETBDINFO:!"):
            self.assertIn(line, master.errors())
        # Without a default route the answers still leave through eth0.
        subprocess.run(["ip", "route", "del", "default"], check=True)
        self.assertEqual(board_if()[2], [])
        self.assertEqual([len(a) for a, _ in self.exchange([msg(0xE0)], 1)], [92])

    def test_reboot_and_factory_reset_through_the_system_action_layer(self):
        self.start_master()
        self.assertEqual(self.tool("reboot", BOARD_IP)[0], 0)
        self.exchange([target(0xE8, 0xFFFFFFFE), target(0xE8, 0xFFFFFFFF), msg(0xE0)], 1)
        self.assertEqual(self.actions(), ["/sbin/reboot -f "] * 3)
        self.assertTrue(os.path.exists(self.root.p(NET_FILE)))
        # The reset carries the address the other way round (the tool does it).
        self.assertEqual(self.tool("reset", BOARD_IP)[0], 0)
        qeltest.wait_for(lambda: len(self.actions()) == 4, 10, what="the factory reset")
        self.assertEqual(self.actions()[3], "rm /mnt/* -rf; reboot -f ")
        # Everything under /mnt went (what the still running simulated
        # board writes afterwards may come back).
        files = (NET_FILE, "mnt/apps/configFile/qelcfgEnc.system2", "mnt/apps/configFile/poweron.config",
                 "mnt/apps/dm365_encode/qelEnc.slave")
        qeltest.wait_for(lambda: not any(os.path.lexists(self.root.p(f)) for f in files), 10,
                         what="the files under /mnt to go")

    def test_board_configuration_readdresses_the_board_and_restarts_the_encoder(self):
        master = self.start_master()
        old = self.encoder_pid(master)
        rc, out = self.tool("setconf", BOARD_IP, "10.77.0.9", "255.255.255.0", "10.77.0.254", "NEW NAME")
        self.assertEqual(rc, 0, out)
        qeltest.wait_for(lambda: board_if()[0] == ["10.77.0.9/24"], 20, what="the new address on eth0")
        self.assertEqual(board_if(), (["10.77.0.9/24"], netset.mac_text(MAC), ["10.77.0.254"]))
        self.assertEqual(self.root.read(NET_FILE, "rb"),
                         netset.net_record("10.77.0.9", "255.255.255.0", "10.77.0.254", name=b"NEW NAME"))
        lines = qeltest.wait_for(lambda: [l for l in self.find() if l.startswith("10.77.0.9 ")], 20,
                                 what="an announce with the new address")
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith('10.77.0.9 mask 255.255.255.0 gateway 10.77.0.254 mac %s name "NEW NAME" '
                                            % netset.mac_text(MAC)), lines)
        self.assertTrue(lines[0].endswith(" from 10.77.0.9"), lines)
        new = self.encoder_pid(master, other_than=old)
        self.assertNotEqual(new, old)
        master.wait_output(re.escape("master: child restarted, pid %d" % new), 20)
        self.assertIn("master: restart child: settings changed", master.output())
        # The old address is no longer this board's.
        self.exchange([target(0xE8, ip_word(BOARD_IP)), msg(0xE0)], 1)
        self.assertEqual(self.actions(), [])

    def test_dhcp_is_applied_without_holding_up_the_responder(self):
        # No DHCP server answers, and the apply would wait for ever for a
        # lease: the board still answers at once.
        resolv = tempfile.NamedTemporaryFile(dir=self.root.p("sim"), delete=False)
        resolv.close()
        subprocess.run(["mount", "--bind", resolv.name, "/etc/resolv.conf"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/etc/resolv.conf"], check=False)
        master = self.start_master({"QEL_DHCP_WAIT_MS": "600000"})
        rc, out = self.tool("dhcp", BOARD_IP)
        self.assertEqual(rc, 0, out)
        master.wait_output(r"net_cfg.isdhcp = 1", 20)
        lines = qeltest.wait_for(lambda: [l for l in self.find() if l.startswith("0.0.0.0 ")], 20,
                                 what="an announce in DHCP mode")
        mac = re.search(r" mac (\S+) ", lines[0]).group(1)
        self.assertTrue(mac.startswith("32:"), lines)
        saved = self.root.read(NET_FILE, "rb")
        self.assertEqual((saved[:12], saved[12:13], struct.unpack_from("<i", saved, 52)[0]),
                         (bytes(12), b"\x32", 1))


if __name__ == "__main__":
    unittest.main()
