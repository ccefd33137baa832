"""Network settings of eth0 as an operator sees them with `ip`: static
settings from qelcfgEnc.net applied exactly, one default route however often
or with whatever gateway they are applied, damaged files replaced by the
defaults, and DHCP from busybox udhcpd on the LAN peer."""
import os
import socket
import struct
import subprocess
import tempfile
import unittest

import qeltest
from netpeer import PEER_IP, BoardShell, Peer, board_if, run_board

NET_FILE = "mnt/apps/configFile/qelcfgEnc.net"
MAC = bytes([0x02, 0x11, 0x22, 0x33, 0x44, 0x55])
DEFAULTS = ("192.168.1.168", "255.255.255.0", "192.168.1.1", bytes([0x02, 0x51, 0x45, 0x4c, 0x00, 0x01]))


def net_record(ip, mask, gw, mac=MAC, name=b"LAB ENC", dhcp=0):
    a = lambda t: socket.inet_aton(t)
    return a(ip) + a(mask) + a(gw) + mac + name.ljust(32, b"\0") + b"\0\0" + struct.pack("<i", dhcp)


def mac_text(m):
    return ":".join("%02x" % b for b in m)


class NetSettings(qeltest.E2ETest):
    def setUp(self):
        qeltest.need_netns(self)
        super().setUp()
        self.peer = Peer()
        self.addCleanup(self.peer.close)

    def write_net(self, data):
        self.root.write(NET_FILE, data, "wb")

    def test_static_settings_are_applied_exactly(self):
        rec = net_record("10.77.0.5", "255.255.255.0", PEER_IP)
        self.write_net(rec)
        res, _ = run_board(self.root, "net-start")
        self.assertEqual(res, 0)
        self.assertEqual(board_if(), (["10.77.0.5/24"], mac_text(MAC), [PEER_IP]))
        self.assertEqual(self.root.read(NET_FILE, "rb"), rec, "valid settings are not rewritten")
        # The board answers on its new address.
        self.peer.run("busybox", "ping", "-c", "1", "-W", "5", "10.77.0.5", stdout=subprocess.DEVNULL)

    def test_one_default_route_after_repeats_and_a_new_gateway(self):
        self.write_net(net_record("10.77.0.5", "255.255.255.0", PEER_IP))
        for _ in range(2):
            self.assertEqual(run_board(self.root, "net-start")[0], 0)
            self.assertEqual(board_if()[2], [PEER_IP])
        self.write_net(net_record("10.77.0.5", "255.255.255.0", "10.77.0.254"))
        self.assertEqual(run_board(self.root, "net-start")[0], 0)
        self.assertEqual(board_if(), (["10.77.0.5/24"], mac_text(MAC), ["10.77.0.254"]))

    def test_invalid_files_are_replaced_by_the_defaults(self):
        good = net_record("10.77.0.5", "255.255.255.0", PEER_IP)
        cases = {
            "gateway outside the subnet": net_record("10.77.0.5", "255.255.255.0", "10.78.0.1"),
            "all-zero MAC": net_record("10.77.0.5", "255.255.255.0", PEER_IP, mac=bytes(6)),
            "group MAC": net_record("10.77.0.5", "255.255.255.0", PEER_IP, mac=bytes([1, 0, 0x5e, 0, 0, 1])),
            "mask 255.0.0.0": net_record("10.77.0.5", "255.0.0.0", PEER_IP),
            "broadcast address": net_record("10.77.0.255", "255.255.255.0", PEER_IP),
            "short file": good[:40],
            "longer file": good + b"\0",
            "empty file": b"",
        }
        ip, mask, gw, mac = DEFAULTS
        for what, data in cases.items():
            with self.subTest(what):
                self.write_net(data)
                res, out = run_board(self.root, "net-start")
                self.assertEqual(res, 0, out)
                self.assertEqual(self.root.read(NET_FILE, "rb"),
                                 net_record(ip, mask, gw, mac=mac, name=b"QELVANTA ENC"))
                self.assertEqual(board_if(), ([ip + "/24"], mac_text(mac), [gw]))

    def test_dhcp_lease_then_static_ends_the_client(self):
        lease_dir = tempfile.mkdtemp(dir=self.root.p("sim"))
        conf = os.path.join(lease_dir, "udhcpd.conf")
        with open(conf, "w") as f:
            f.write("start 10.77.0.100\nend 10.77.0.110\ninterface peer0\n"
                    "lease_file %s/leases\npidfile %s/udhcpd.pid\n"
                    "option subnet 255.255.255.0\noption router %s\noption dns 10.77.0.53\n"
                    "option lease 600\n" % (lease_dir, lease_dir, PEER_IP))
        open(os.path.join(lease_dir, "leases"), "wb").close()
        self.peer.start("busybox", "udhcpd", "-f", conf)
        # The client's script rewrites /etc/resolv.conf: give it a private one.
        resolv = os.path.join(lease_dir, "resolv.conf")
        open(resolv, "w").close()
        subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/etc/resolv.conf"], check=False)

        # The early 52-byte form with address 0 means DHCP.
        self.write_net(net_record("0.0.0.0", "0.0.0.0", "0.0.0.0")[:52])
        sh = BoardShell(self.root)
        self.addCleanup(sh.close)
        self.assertEqual(sh.cmd("net-start")[0], 0)

        def leased():
            addrs, mac, gws = board_if()
            return addrs and addrs[0].startswith("10.77.0.1") and gws == [PEER_IP] and (addrs, mac)

        addrs, mac = qeltest.wait_for(leased, 30, what="a DHCP lease on eth0")
        self.assertEqual(mac, mac_text(MAC), "the MAC address is set before the client asks")
        self.assertIn("nameserver 10.77.0.53", open(resolv).read())
        pid = sh.cmd("dhcp-pid")[0]
        self.assertGreater(pid, 0)
        # DHCP again: the first client is ended before the second starts.
        self.assertEqual(sh.cmd("net-dhcp")[0], 0)
        pid2 = sh.cmd("dhcp-pid")[0]
        self.assertNotEqual(pid2, pid)
        self.assertFalse(os.path.exists("/proc/%d" % pid))

        self.assertEqual(sh.cmd("net-static 10.77.0.9 255.255.255.0 %s" % PEER_IP)[0], 0)
        self.assertEqual(sh.cmd("dhcp-pid")[0], 0)
        self.assertFalse(os.path.exists("/proc/%d" % pid2), "the DHCP client ended")
        self.assertEqual(board_if(), (["10.77.0.9/24"], mac_text(MAC), [PEER_IP]))
        self.assertEqual(self.root.read(NET_FILE, "rb")[:12],
                         socket.inet_aton("10.77.0.9") + socket.inet_aton("255.255.255.0") + socket.inet_aton(PEER_IP))


if __name__ == "__main__":
    unittest.main()
