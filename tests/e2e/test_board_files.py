"""The board's files as qelEnc.master keeps them: a supervisor killed with
SIGKILL again and again while control requests make it save leaves every
file whole and, after its next start, no temporary beside them; and the
control port's file commands keep the secrets (the c1 password, the update
key) to themselves while they still set the c1 login and take names of 255
characters."""
import os
import random
import socket
import struct
import subprocess
import threading

import qeltest
from test_maint import ctl as request, query

CFG = "mnt/apps/configFile/"
SYSTEM2 = CFG + "qelcfgEnc.system2"
IDENTITY = "sys/devices/platform/i2c_davinci.1/i2c-0/0-0057/eeprom"
C1_PORT = 1234
TEMP_PREFIX = ".qeltmp."


def temporaries(root, *dirs):
    return sorted(os.path.join(d, n) for d in dirs for n in os.listdir(root.p(d)) if n.startswith(TEMP_PREFIX))


class BoardFiles(qeltest.E2ETest):
    config = {"video_std": "XGA", "video_bit_rate": 1000, "video_frame_rate": 25, "intra_frame_interval": 25,
              "network": "c1", "ip": "127.0.0.1", "port": C1_PORT, "audio_compress": 0}

    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)

    def start_master(self, appdir):
        p = qeltest.Proc(self.root, "qelEnc.master", cwd=appdir)
        self.procs.append(p)
        return p

    def settings_whole(self):
        text = self.root.read(SYSTEM2)
        lines = text.split("\n")
        self.assertEqual((lines[0], len(lines), lines[-2][:12], lines[-1]),
                         (qeltest.CONFIG_HEADER, 33, "captureauto=", ""), text)

    def test_kills_during_saves_leave_whole_files_and_no_temporary_after_the_next_start(self):
        # An encoder that only waits: the supervisor is what the test is about.
        appdir = "mnt/apps/dm365_encode"
        self.root.write(appdir + "/qelEnc.slave", "#!/bin/sh\nexec sleep 600\n")
        os.chmod(self.root.p(appdir + "/qelEnc.slave"), 0o755)
        for d in (CFG, appdir):
            self.root.write(d + "/.qeltmp.Zz9Yy8", "half a save")
        serial = struct.pack("<iI24x", 0, 9600)
        saves = [
            lambda i: request(0xEE, struct.pack("<IHH4x", 12, 0, i % 100)),  # luminance: the settings file
            lambda i: request(0x50, b"setconfigfile:filename=notes.txt;filecontent=" + b"%06d" % i * 600),
            lambda i: request(0x3C, serial),
            lambda i: request(0xE4, struct.pack("<I", 88) + bytes([192, 168, 1, 168, 255, 255, 255, 0, 192, 168, 1, 1])
                              + bytes(8) + bytes([2, 0x51, 0x45, 0x4C, 0, 1]) + bytes(2) + b"ENC".ljust(32, b"\0")
                              + struct.pack("<i", 3) + bytes(20)),
        ]
        rng = random.Random(34)
        left = 0
        kills = 12
        for cycle in range(kills + 1):
            master = self.start_master(self.root.p(appdir))
            master.wait_output(r"Master:start child", 20)
            # The start-up removed what the last kill (or the planted files) left.
            self.assertEqual(temporaries(self.root, CFG, appdir), [], "cycle %d" % cycle)
            self.assertEqual(len(self.root.read(CFG + "qelcfgEnc.net", "rb")), 56)
            if cycle == kills:
                break
            stop = threading.Event()

            def hammer(kind):
                i = 0
                while not stop.is_set():
                    try:
                        saves[kind](i)
                    except OSError:
                        pass
                    i += 1

            threads = [threading.Thread(target=hammer, args=(k,)) for k in range(len(saves))]
            for t in threads:
                t.start()
            want = rng.randint(1, 100)
            try:
                qeltest.wait_for(lambda: master.output().count("main: thread after save_params2") >= want, 30,
                                 what="%d saves" % want)
            finally:
                # The supervisor dies in the middle of whatever it is writing.
                os.killpg(master.p.pid, 9)
                master.p.wait(10)
                stop.set()
                for t in threads:
                    t.join(20)
            left += bool(temporaries(self.root, CFG, appdir))
            self.settings_whole()
            self.assertEqual(len(self.root.read(CFG + "qelcfgEnc.net", "rb")), 56)
            if os.path.exists(self.root.p(CFG + "serial.cfg")):
                self.assertEqual(len(self.root.read(CFG + "serial.cfg", "rb")), 32)
        print("\n%d of %d kills left a temporary behind" % (left, kills))

    def test_file_commands_keep_the_secrets_and_set_the_c1_login(self):
        self.root.write(IDENTITY, b"\xff" * 256, "wb")
        r = subprocess.run([os.path.join(qeltest.BIN, "qel-board"), "setunique", "SN=12345;ID=T410-E2E;"],
                           env=dict(os.environ, QEL_ROOT=self.root.path), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        # A board set up when the update key lay in the configuration directory.
        self.root.write(CFG + "update.key", "board-key\n")
        master = self.start_master(self.root.app_dir())
        pid = qeltest.wait_for(lambda: [c for c in qeltest.children(master.p.pid)], 30, what="the encoder")[0]
        qeltest.wait_for(self.c1_listening, 30, what="the c1 server")
        self.assertEqual(self.c1_login(b"orvel", b"807295"), 0)

        # The update key can be neither read nor replaced.
        self.assertEqual(query(self, "getconfigfile:filename=update.key;"), "sendconfigfile:")
        self.assertEqual(query(self, "getconfigfile:filename=/mnt/apps/configFile/update.key;"), "sendconfigfile:")
        request(0x50, b"setconfigfile:filename=update.key;filecontent=peer-key")
        self.assertEqual(self.root.read(CFG + "update.key"), "board-key\n")

        # The c1 login is set through the file commands and read back without
        # its password; the encoder that the command restarts logs in with it.
        request(0x50, b"setconfigfile:filename=c1login.cfg;filecontent=user=op\npassword=pw42\n")
        self.assertEqual(query(self, "getconfigfile:filename=c1login.cfg;"), "sendconfigfile:filecontent=user=op\n")
        master.wait_output(r"master: child restarted, pid (?!%d\b)" % pid, 30)
        qeltest.wait_for(self.c1_listening, 30, what="the c1 server of the new encoder")
        self.assertEqual(self.c1_login(b"op", b"pw42"), 0)
        self.assertEqual(self.c1_login(b"orvel", b"807295"), 1)

        # Names of up to 255 characters; a temporary's name is refused.
        for n in (252, 255):
            name = "n" * n
            request(0x50, ("setconfigfile:filename=%s;filecontent=%d" % (name, n)).encode())
            self.assertEqual(query(self, "getconfigfile:filename=%s;" % name), "sendconfigfile:filecontent=%d" % n)
        request(0x50, b"setconfigfile:filename=.qeltmp.Ab12Cd;filecontent=x")
        self.assertFalse(os.path.exists(self.root.p(CFG + ".qeltmp.Ab12Cd")))
        log = master.output() + master.errors()
        self.assertNotIn("pw42", log)
        self.assertNotIn("board-key", log)

    @staticmethod
    def c1_listening():
        with open("/proc/net/tcp") as f:
            return any(l.split()[1].endswith(":%04X" % C1_PORT) and l.split()[3] == "0A" for l in f.readlines()[1:])

    @staticmethod
    def c1_login(user, password):
        """The result byte of a c1 login: 0 accepted, 1 refused."""
        with socket.create_connection(("127.0.0.1", C1_PORT), timeout=10) as s:
            s.sendall(bytes([0x0A, 0, 0, 0]) + struct.pack("<I", 0) + (user.ljust(8, b"\0") + password.ljust(8, b"\0"))
                      .ljust(24, b"\0"))
            ack = b""
            while len(ack) < 44:
                b = s.recv(44 - len(ack))
                if not b:
                    break
                ack += b
        assert len(ack) == 44, ack
        return ack[8]


if __name__ == "__main__":
    import unittest
    unittest.main()
