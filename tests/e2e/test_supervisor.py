"""qelEnc.master on a temporary board root with the real encoder as its
child, watched the way an operator would: the stream comes back after the
encoder is killed, an input change brings a new encoder without counting as
a failure, a missing encoder program is retried without harm to anything
else, and the files the supervisor writes at start.

The module runs in a PID namespace of its own (besides the network one), so
that the processes it looks at are only its own."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

import qeltest


def _enter_pid_namespace():
    if os.environ.get("QEL_E2E_PIDNS") or not qeltest.in_netns() or os.geteuid() != 0:
        return
    if not shutil.which("unshare"):
        return
    os.environ["QEL_E2E_PIDNS"] = "1"
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "--pid", "--fork", "--mount-proc", sys.executable] + sys.argv)


_enter_pid_namespace()

PORT = 5170
CONFIG = {"video_std": "XGA", "video_bit_rate": 1000, "video_frame_rate": 25, "intra_frame_interval": 25,
          "network": "udp", "ip": "127.0.0.1", "port": PORT, "audio_compress": 0}


children = qeltest.children
state = qeltest.proc_state
cmdline = qeltest.cmdline


def listen_inode(port):
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            p = line.split()
            if p[1].endswith(":%04X" % port) and p[3] == "0A":
                return p[9]
    return None


class Supervisor(qeltest.E2ETest):
    config = CONFIG

    def setUp(self):
        super().setUp()
        qeltest.need_netns(self)
        if os.environ.get("QEL_E2E_PIDNS") != "1":
            self.skipTest("needs its own PID namespace (run as root with unshare)")
        self.appdir = self.root.p("mnt/apps/dm365_encode")
        os.makedirs(self.appdir, exist_ok=True)

    def start_master(self, with_slave=True):
        slave = os.path.join(self.appdir, "qelEnc.slave")
        if with_slave and not os.path.exists(slave):
            os.symlink(os.path.join(qeltest.BIN, "qelEnc.slave"), slave)
        p = qeltest.Proc(self.root, "qelEnc.master", cwd=self.appdir)
        self.procs.append(p)
        return p

    def child_of(self, master, other_than=None, timeout=20):
        return qeltest.encoder_child(master, other_than, timeout)

    def udp_receiver(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", PORT))
        self.addCleanup(s.close)
        return s

    @staticmethod
    def first_datagram(sock, timeout):
        sock.settimeout(timeout)
        data = sock.recv(2048)
        return data

    @staticmethod
    def drain(sock):
        sock.setblocking(False)
        try:
            while True:
                sock.recv(2048)
        except BlockingIOError:
            pass

    def test_stream_comes_back_after_the_encoder_is_killed(self):
        rx = self.udp_receiver()
        master = self.start_master()
        data = self.first_datagram(rx, 30)
        self.assertEqual(len(data) % 188, 0)
        self.assertEqual(data[0], 0x47)
        old = self.child_of(master)
        t_kill = time.monotonic()
        os.kill(old, signal.SIGKILL)
        qeltest.wait_for(lambda: state(old) in (None, "Z") or old not in children(master.p.pid), 10,
                         what="the killed encoder to be gone")
        self.drain(rx)  # what it sent before it died
        data = self.first_datagram(rx, 60)
        gap = time.monotonic() - t_kill
        print("\nstream gap after SIGKILL: %.2f s" % gap)
        self.assertEqual(data[0], 0x47)
        new = self.child_of(master, other_than=old)
        self.assertNotEqual(new, old)
        out = master.output()
        self.assertIn("master: child pid %d ended by signal 9" % old, out)
        self.assertIn("master: restart child in 1 s: it ended by itself\n", out)
        self.assertIn("master: child restarted, pid %d, restart_times=1" % new, out)

    def test_the_encoder_gets_35_tokens_and_no_descriptor_of_the_supervisor(self):
        self.root.write_config(dict(CONFIG, url="rtmp://10.0.0.2/live/a b"))
        master = self.start_master()
        child = self.child_of(master)
        master.wait_output(r"Master:start child : ")
        argv = cmdline(child)
        self.assertEqual(len(argv), 35, argv)
        self.assertEqual(argv[0], b"qelEnc.slave")
        # The stream key is masked there: every user of the host can read it.
        self.assertEqual(argv[33:], [b"-u", b'"rtmp://10.0.0.2/live/****"'])
        self.assertEqual(argv[1:5], [b"-d", b"127.0.0.1", b"-p", str(PORT).encode()])
        self.assertEqual(argv[29:31], [b"-r", b"XGA"])
        # The stream key is not in the supervisor's log.
        self.assertNotIn("live/a b", master.output())
        inode = qeltest.wait_for(lambda: listen_inode(4010), 10, what="the control socket")
        # The encoder opens and closes descriptors of its own meanwhile: one
        # that is gone by the time it is read was not inherited.
        links = []
        for fd in os.listdir("/proc/%d/fd" % child):
            try:
                links.append(os.readlink("/proc/%d/fd/%s" % (child, fd)))
            except FileNotFoundError:
                pass
        self.assertNotIn("socket:[%s]" % inode, links)

    def test_an_input_change_brings_a_new_encoder_without_counting_a_failure(self):
        self.root.write_config(dict(CONFIG, video_std="AUTO"))
        modes = [dict(family="vga", width=1024, height=768, refresh=60),
                 dict(family="vga", width=1280, height=1024, refresh=60)]
        self.root.set_input(**modes[0])
        rx = self.udp_receiver()
        master = self.start_master()
        self.first_datagram(rx, 30)
        old = self.child_of(master)
        # The encoder compares with what it measured first; change the input
        # until it reports a change.
        n = 0

        def changed():
            nonlocal n
            if "signal handle SIGUSR1" in master.output():
                return True
            n += 1
            self.root.set_input(**modes[n % 2])
            return False
        qeltest.wait_for(changed, 60, interval=1.5, what="the encoder to announce an input change")
        new = self.child_of(master, other_than=old, timeout=30)
        master.wait_output(r"master: child restarted, pid %d, restart_times=0" % new, 10)
        out = master.output()
        self.assertIn("master: signal handle SIGUSR1, restart_times=-1", out)
        self.assertIn("master: child pid %d ended, exit status 255" % old, out)
        self.assertIn("it ended by itself after announcing an input change (SIGUSR1)", out)
        self.first_datagram(rx, 30)

    def test_a_missing_encoder_is_retried_and_nothing_else_is_signalled(self):
        sentinel = subprocess.Popen(["sleep", "1000"], start_new_session=True)
        self.addCleanup(sentinel.wait)
        self.addCleanup(sentinel.kill)
        master = self.start_master(with_slave=False)
        qeltest.wait_for(lambda: master.output().count("fork failed:No such file or directory") >= 3, 30,
                         what="three tries")
        self.assertGreaterEqual(master.output().count("master: restart child in 1 s: it ended by itself"), 2)
        # A SIGUSR1 that does not come from its encoder changes nothing.
        os.kill(master.p.pid, signal.SIGUSR1)
        # The supervisor still serves its control port.
        for msg, where, line in ((b"xyz", "err", "bad message, just drop!"),
                                 (b"qel\x16", "out", "master:message len=4 ,command=0x16")):
            with socket.create_connection(("127.0.0.1", 4010), timeout=5) as c:
                c.sendall(msg)
                self.assertEqual(c.recv(16), b"")  # no reply, closed
            master.wait_output(re.escape(line), 10, stream=where)
        self.assertTrue(master.alive())
        self.assertNotIn("signal handle SIGUSR1", master.output())
        self.assertEqual(state(sentinel.pid), "S")
        self.assertIsNone(sentinel.poll())

    def test_poweron_count_after_the_first_and_second_start(self):
        cfg = self.root.p("mnt/apps/configFile/poweron.config")
        for n in (1, 2):
            master = self.start_master()
            master.wait_output(r"after reboot restart num = %d\n" % n, 20)
            master.stop()
            with open(cfg, "rb") as f:
                lines = f.read().split(b"\n")
            self.assertEqual(len(lines[0]) + 1, 45)
            self.assertEqual(lines[0].rstrip(b" "), b"poweron=%d" % n)
            self.assertEqual(lines[-1], b"")
            boots = lines[1:-1]
            self.assertEqual([b.split(b"\t")[0] for b in boots], [b"%d" % i for i in range(1, n + 1)])
            for b in boots:
                self.assertGreater(int(b.split(b"\t")[1]), 1600000000)

    def check_fresh_defaults(self, master):
        child = self.child_of(master)
        path = self.root.p("mnt/apps/configFile/qelcfgEnc.system2")
        with open(path) as f:
            text = f.read()
        lines = text.split("\n")
        self.assertEqual(len(lines), 33)
        self.assertEqual(lines[0], qeltest.CONFIG_HEADER)
        for line in ("video_std=XGA", "video_bit_rate=2000", "network=udp", "ip=0.0.0.0", "url=Unset"):
            self.assertIn(line, lines)
        argv = cmdline(child)
        self.assertEqual(argv[7:9], [b"-b", b"2000"])
        self.assertEqual(argv[31:33], [b"-n", b"1"])

    def test_a_fresh_settings_file_on_a_root_without_one(self):
        os.remove(self.root.p("mnt/apps/configFile/qelcfgEnc.system2"))
        self.root.write("etc/resolv.conf.old", "nameserver 10.9.8.7\n")
        master = self.start_master()
        master.wait_output(r"main:open /mnt/apps/configFile/qelcfgEnc.system2 failed")
        self.check_fresh_defaults(master)
        # The name-server file, copied because it was missing.
        self.assertEqual(self.root.read("mnt/apps/configFile/resolv.conf"), "nameserver 10.9.8.7\n")

    def test_a_garbage_settings_file_keeps_the_defaults(self):
        self.root.write("mnt/apps/configFile/qelcfgEnc.system2", "\x7fELF garbage\nvideo_bit_rate=9000\nport=1\n")
        self.root.write("etc/resolv.conf.old", "nameserver 10.9.8.7\n")
        self.root.write("mnt/apps/configFile/resolv.conf", "nameserver 10.1.1.1\n")
        master = self.start_master()
        master.wait_output(r"sync info error", stream="err")
        self.check_fresh_defaults(master)
        self.assertEqual(self.root.read("mnt/apps/configFile/resolv.conf"), "nameserver 10.1.1.1\n")

    def test_no_control_socket_ends_the_supervisor_with_a_failure(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past connections may linger
        taken.bind(("0.0.0.0", 4010))
        taken.listen(1)
        master = self.start_master()
        self.assertEqual(master.wait(15), 1)
        self.assertIn("master main():socket create failed! so exit!!!! ", master.output())
        self.assertIn("bind", master.errors())
        self.assertFalse(os.path.exists(self.root.p("mnt/apps/configFile/poweron.config")))


if __name__ == "__main__":
    unittest.main()
