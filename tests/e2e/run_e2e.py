#!/usr/bin/env python3
"""Runs one e2e test module inside its own network namespace (and mount
namespace) when the system allows it, with loopback up, so that tests can
bind the appliance's fixed ports without meeting each other or the host."""
import os
import shutil
import subprocess
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)


def main():
    if len(sys.argv) < 2:
        print("usage: run_e2e.py MODULE [unittest args]")
        return 2
    if os.environ.get("QEL_E2E_NETNS") is None and os.geteuid() == 0 and shutil.which("unshare"):
        os.environ["QEL_E2E_NETNS"] = "1"
        try:
            os.execvp("unshare", ["unshare", "--net", "--mount", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
        except OSError:
            os.environ["QEL_E2E_NETNS"] = "0"
    if os.environ.get("QEL_E2E_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    else:
        os.environ["QEL_E2E_NETNS"] = "0"
    os.chdir(here)
    prog = unittest.main(module=sys.argv[1], argv=[sys.argv[0], "-v"] + sys.argv[2:], exit=False)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
