"""A veth pair named eth0 in the test's own network namespace whose other end
(peer0) lives in a second namespace made by the test: the LAN peer of the
board (DHCP server, provisioning web server). Also the board's interface as
`ip` shows it, and a line-driven qel-board shell."""
import json
import os
import select
import signal
import subprocess
import time

import qeltest

PEER_IP = "10.77.0.1"


def ip_json(*args, ns=None):
    cmd = ["ip", "-j"] + list(args)
    if ns:
        cmd = ["nsenter", "--net=" + ns] + cmd
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout
    return json.loads(out or b"[]")


class Peer:
    """The namespace at the far end of eth0."""

    def __init__(self):
        own = os.readlink("/proc/self/ns/net")
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"], start_new_session=True)
        self.ns = "/proc/%d/ns/net" % self.holder.pid
        qeltest.wait_for(lambda: os.readlink(self.ns) != own, 10, what="the peer namespace")
        self.run("ip", "link", "set", "lo", "up")
        subprocess.run(["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "peer0",
                        "netns", str(self.holder.pid)], check=True)
        self.run("ip", "addr", "add", PEER_IP + "/24", "dev", "peer0")
        self.run("ip", "link", "set", "peer0", "up")
        subprocess.run(["ip", "link", "set", "eth0", "up"], check=True)
        # Until the kernel has taken in the carrier of both ends (its link
        # watch runs later, late on a loaded machine), each end drops what it
        # sends: an ARP request of the peer would be lost.
        self.procs = []
        try:
            qeltest.wait_for(self.link_up, 10, what="eth0 and peer0 operationally up")
        except AssertionError:
            self.close()
            raise

    def link_up(self):
        return (ip_json("link", "show", "dev", "eth0")[0].get("operstate") == "UP" and
                ip_json("link", "show", "dev", "peer0", ns=self.ns)[0].get("operstate") == "UP")

    def run(self, *cmd, **kw):
        return subprocess.run(["nsenter", "--net=" + self.ns] + list(cmd), check=True, **kw)

    def start(self, *cmd, **kw):
        p = subprocess.Popen(["nsenter", "--net=" + self.ns] + list(cmd), start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs + [self.holder]:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait(10)
        subprocess.run(["ip", "link", "del", "eth0"], check=False, stderr=subprocess.DEVNULL)


def board_if():
    """(addresses as 'a.b.c.d/len', MAC, default gateways) of eth0."""
    link = ip_json("link", "show", "dev", "eth0")[0]
    addrs = ["%s/%d" % (a["local"], a["prefixlen"]) for i in ip_json("-4", "addr", "show", "dev", "eth0")
             for a in i.get("addr_info", [])]
    gws = [r.get("gateway") for r in ip_json("-4", "route", "show", "default")]
    return addrs, link["address"], gws


class BoardShell:
    """qel-board shell on a board root: one command a line, each answered by
    its output and a line '= <result>'."""

    def __init__(self, root, env=None):
        e = dict(os.environ)
        e["QEL_ROOT"] = root.path
        e["QEL_NET"] = "real"
        e.update(env or {})
        self.log = open(root.p("sim/qel-board.log"), "ab")
        self.p = subprocess.Popen([os.path.join(qeltest.BIN, "qel-board"), "shell"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=self.log, env=e, cwd=root.path,
                                  start_new_session=True)
        self.buf = b""

    def cmd(self, line, timeout=60.0):
        """Sends a command; returns (result, output)."""
        self.p.stdin.write((line + "\n").encode())
        self.p.stdin.flush()
        end = time.monotonic() + timeout
        while True:
            i = self.buf.find(b"\n= ")
            if i >= 0:
                j = self.buf.find(b"\n", i + 3)
                if j >= 0:
                    out, res = self.buf[:i].decode("utf-8", "replace"), int(self.buf[i + 3:j])
                    self.buf = self.buf[j + 1:]
                    self.log.write(out.encode() + b"\n")
                    return res, out
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("qel-board gave no answer to %r within %.0fs; output:\n%s" % (
                    line, timeout, self.buf.decode("utf-8", "replace")))
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError("qel-board ended; output:\n%s" % self.buf.decode("utf-8", "replace"))
                self.buf += chunk

    def close(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGKILL)
        self.p.wait(10)
        self.p.stdin.close()
        self.p.stdout.close()
        self.log.close()


def run_board(root, *args, env=None, timeout=60):
    """One qel-board command; returns (result, stdout)."""
    e = dict(os.environ)
    e["QEL_ROOT"] = root.path
    e["QEL_NET"] = "real"
    e.update(env or {})
    p = subprocess.run([os.path.join(qeltest.BIN, "qel-board")] + list(args), env=e, cwd=root.path,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, start_new_session=True)
    out = p.stdout.decode("utf-8", "replace")
    last = [l for l in out.splitlines() if l.startswith("= ")]
    if p.returncode != 0 or not last:
        raise AssertionError("qel-board %s failed (%d):\n%s\n%s" % (args, p.returncode, out, p.stderr.decode()))
    return int(last[-1][2:]), out
