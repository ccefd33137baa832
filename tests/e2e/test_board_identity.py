"""A board whose identity EEPROM holds no record asks the provisioning web
service on the LAN for a serial number at start-up, writes it with the MAC
address derived from it, writes the default EDID, and at the next start runs
with that MAC address on eth0 and the serial number in its status record.
The supervisor's start-up steps for the board are driven by `qel-board
startup`."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import qeltest
from netpeer import PEER_IP, Peer, board_if, run_board
from test_net_settings import NET_FILE, MAC, mac_text, net_record

IDENTITY = "sys/devices/platform/i2c_davinci.1/i2c-0/0-0057/eeprom"
EDID = "sys/devices/platform/i2c_davinci.1/i2c-0/0-0050/eeprom"
REQUEST = ("GET /devmanager.php?a=getsn&op=get&t=3&n=T410 HTTP/1.1 \r\n"
           "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.7.6)\r\n"
           "Accept: */*\r\nAccept-Language: zh-cn\r\nhost: sn.lab.test\r\n\r\n").encode()


class BoardIdentity(qeltest.E2ETest):
    def setUp(self):
        qeltest.need_netns(self)
        super().setUp()
        self.peer = Peer()
        self.addCleanup(self.peer.close)
        self.root.write("proc/qelvanta/version", "Version:2.6;Boardtype:3;Type info:QEL-T410\n")
        self.root.write(NET_FILE, net_record("10.77.0.5", "255.255.255.0", PEER_IP), "wb")
        self.root.write(IDENTITY, b"\xff" * 256, "wb")
        self.root.write(EDID, b"\xff" * 256, "wb")
        # The service's name resolves through a private hosts file, and no
        # name server answers.
        tmp = tempfile.mkdtemp(dir=self.root.p("sim"))
        for name, text in (("hosts", "127.0.0.1 localhost\n%s sn.lab.test\n" % PEER_IP),
                           ("resolv.conf", "nameserver 127.0.0.1\n")):
            path = os.path.join(tmp, name)
            with open(path, "w") as f:
                f.write(text)
            subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)
            self.addCleanup(subprocess.run, ["umount", "/etc/" + name], check=False)
        self.log = os.path.join(tmp, "requests.log")
        self.env = {"QEL_PROVISION_HOST": "sn.lab.test", "QEL_PROVISION_FALLBACK_IP": "10.77.0.99"}

    def serve(self, body):
        self.peer.start(sys.executable, os.path.join(os.path.dirname(__file__), "sn_server.py"), body, self.log)
        qeltest.wait_for(lambda: os.path.exists(self.log + ".ready"), 10, what="the provisioning service")

    def startup(self, env=None):
        e = dict(self.env)
        e.update(env or {})
        res, out = run_board(self.root, "startup", env=e)
        status = bytes.fromhex([l for l in out.splitlines() if l.startswith("status=")][-1][7:])
        self.assertEqual(len(status), 200)
        return res, out, status

    def test_blank_board_is_provisioned_and_runs_with_its_identity(self):
        self.serve("<html><body>###newid=4567</body></html>")
        res, out, status = self.startup()
        self.assertEqual(res, 1, "a v2 board")
        self.assertIn("[master]: get network SN=4567", out)
        self.assertEqual(open(self.log, "rb").read(), REQUEST)
        record = b"[unique]SN=4567###MAC=02-51-01-55-46-5e###"
        self.assertEqual(self.root.read(IDENTITY, "rb"), record.ljust(256, b"\0"))
        golden = os.path.join(qeltest.SOURCE, "tests/fixtures/edid/edid_vga_1024x768.bin")
        self.assertEqual(self.root.read(EDID, "rb"), open(golden, "rb").read(), "the default EDID")
        self.assertEqual(struct.unpack_from("<i", status, 4 + 80)[0], 4567)
        self.assertEqual(board_if()[1], mac_text(MAC), "the derived MAC waits for the next start")

        res, out, status = self.startup()
        self.assertEqual(res, 1)
        self.assertIn("get unique info: SN=4567, MAC=02-51-01-55-46-5e", out)
        self.assertEqual(board_if(), (["10.77.0.5/24"], "02:51:01:55:46:5e", [PEER_IP]))
        self.assertEqual(struct.unpack_from("<i", status, 4 + 80)[0], 4567)
        self.assertEqual(status[4 + 24:4 + 30], bytes.fromhex("02510155465e"))
        self.assertEqual(open(self.log, "rb").read(), REQUEST, "asked once")

    def test_failed_provisioning_leaves_the_board_without_a_serial(self):
        cases = [
            ("an answer without the marker", "<html>nothing</html>", {}),
            ("the marker with 0", "###newid=0", {}),
            ("no service: the name does not resolve, the fallback does not answer", None,
             {"QEL_PROVISION_HOST": "sn.unknown.test"}),
        ]
        for what, body, env in cases:
            with self.subTest(what):
                if body is not None and not os.path.exists(self.log + ".ready"):
                    self.serve(body)
                res, out, status = self.startup(env)
                self.assertEqual(res, 1)
                self.assertIn("[master]: get network SN", out)
                self.assertEqual(self.root.read(IDENTITY, "rb"), b"\xff" * 256)
                self.assertEqual(struct.unpack_from("<i", status, 4 + 80)[0], 0)
                for p in self.peer.procs:
                    p.kill()
                    p.wait(10)
                self.peer.procs = []
                if os.path.exists(self.log + ".ready"):
                    os.remove(self.log + ".ready")

    def test_board_without_identity_eeprom(self):
        os.remove(self.root.p(IDENTITY))
        res, out, status = self.startup()
        self.assertEqual(res, 0)
        self.assertIn("[master]: this board version is not v2; boardtype is 3", out)
        self.assertNotIn("get SN from", out)
        self.assertEqual(self.root.read(EDID, "rb"), b"\xff" * 256, "the EDID is left alone")
        self.assertEqual(board_if()[1], mac_text(MAC))


if __name__ == "__main__":
    unittest.main()
