#!/usr/bin/env python3
"""End-to-end-encrypted projects end to end: engine harness nodes A, B and C, each its own process.

A hosts a project and invites B (editor) by B's member code; B accepts while A is down (the
invite is parked) and finishes once A is back. Both edit and sync to the same heads; B fetches
A's PDF blob and gets the same bytes, while the stored blob is not the PDF. C, never invited, is
refused with A's membership, registry and kv files unchanged. A killed with -9 right after B's
sync returned keeps B's acknowledged edit; restarts keep heads and blobs.

    p2p_sessions_e2e.py HARNESS

Loopback, direct addresses only. Exits 0 when every check holds.
"""

import hashlib
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

HARNESS = sys.argv[1]


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Node:
    def __init__(self, name, work, bind):
        self.name, self.work, self.bind = name, work, bind
        self.data = os.path.join(work, name)
        self.runs = 0
        self.proc = None

    def start(self):
        self.runs += 1
        argv = [HARNESS, "node", "--engine", "--data", self.data, "--bind", self.bind]
        self.err_path = os.path.join(self.work, "%s%d.err" % (self.name, self.runs))
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.err_path, "w"), text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, args=(self.proc, self.lines), daemon=True).start()
        ready = self._next(60)
        check(ready.get("event") == "ready", "%s did not start: %r" % (self.name, ready))
        self.node_id = ready["node"]

    @staticmethod
    def _read(proc, lines):
        for line in proc.stdout:
            lines.put(line)
        lines.put(None)

    def _next(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise Failure("%s gave no answer within %ds" % (self.name, timeout))
        if line is None:
            raise Failure("%s ended; its log: %s" % (self.name, self.stderr()[-2000:]))
        return json.loads(line)

    def cmd(self, line, timeout=180, ok=True):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        got = self._next(timeout)
        check(got.get("cmd") == line.split()[0], "%s answered %r to %s" % (self.name, got, line))
        if ok is not None:
            check(got["ok"] == ok, "%s: %s gave %r" % (self.name, line.split()[0], got))
        return got

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def kill9(self):
        self.proc.kill()
        self.proc.wait()

    def quit(self):
        if self.proc and self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=60)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def state_digests(node):
    return {name: digest(os.path.join(node.data, name))
            for name in ("mintrel/state.bin", "sorvane/registry.bin", "sorvane/kv.bin")}


def main():
    work = tempfile.mkdtemp(prefix="p2p-sessions-e2e-")
    nodes = []
    try:
        a = Node("A", work, "127.0.0.1:%d" % free_udp_port())
        b = Node("B", work, "127.0.0.1:0")
        c = Node("C", work, "127.0.0.1:0")
        nodes = [a, b, c]
        for n in nodes:
            n.start()

        pid = "e2e-secure"
        a.cmd("e2ee-host %s first-title" % pid)
        code = b.cmd("member-code")["code"]
        ticket = a.cmd("invite %s %s edit" % (pid, code))["ticket"]
        check(a.cmd("invite %s %s edit" % (pid, code))["ticket"] == ticket, "a second ticket differs")

        # B accepts while A is away: parked, then finished once A is back.
        a.quit()
        got = b.cmd("accept " + ticket, timeout=120)
        check(got["parked"] is True, "accept with A down: %r" % got)
        check(b.cmd("pending")["parked"] == [pid], "pending.bin does not hold the invite")
        a.start()
        b.cmd("sync " + pid)
        check(b.cmd("pending")["parked"] == [], "the parked invite stayed after the sync")
        check(b.cmd("doc-get %s title" % pid)["value"] == "first-title", "B did not get A's document")

        # Both edit; one sync brings both to the same heads.
        a.cmd("doc-set %s from_a alpha" % pid)
        b.cmd("doc-set %s from_b beta" % pid)
        b.cmd("sync " + pid)
        at_a, at_b = a.cmd("doc-get %s from_b" % pid), b.cmd("doc-get %s from_a" % pid)
        check(at_a["value"] == "beta" and at_b["value"] == "alpha", "edits did not cross: %r %r" % (at_a, at_b))
        check(at_a["heads"] == at_b["heads"], "heads differ after the sync")

        # A PDF as a blob: B's fetch gives the same bytes, and nobody stores the plaintext.
        pdf = os.path.join(work, "paper.pdf")
        content = b"%PDF-1.4\n" + os.urandom(200_000)
        with open(pdf, "wb") as f:
            f.write(content)
        blob = a.cmd("add-blob %s %s" % (pid, pdf))["ticket"]
        b.cmd("sync " + pid)
        out = os.path.join(work, "fetched.pdf")
        b.cmd("fetch-blob %s %s %d %s" % (pid, blob, 10 << 20, out))
        check(digest(out) == hashlib.sha256(content).hexdigest(), "the fetched PDF differs")
        for node in (a, b):
            for root, _, files in os.walk(os.path.join(node.data, "sorvane", "blobs")):
                for name in files:
                    with open(os.path.join(root, name), "rb") as f:
                        check(content not in f.read(), "%s stores the PDF in the clear" % node.name)

        # C was never invited: refused, and A's files are as they were.
        before = state_digests(a)
        got = c.cmd("accept " + ticket, ok=False)
        check("host refused" in got["error"], "C was not refused: %r" % got)
        c_blob = c.cmd("fetch-blob %s %s %d %s" % (pid, blob, 10 << 20, out + ".c"), ok=False)
        check(not os.path.exists(out + ".c"), "C got the blob: %r" % c_blob)
        check(state_digests(a) == before, "C's attempt changed A's files")

        # kill -9 of A right after B's sync returned: the acknowledged edit survives.
        b.cmd("doc-set %s late gamma" % pid)
        b.cmd("sync " + pid)
        heads = b.cmd("doc-get %s" % pid)["heads"]
        a.kill9()
        a.start()
        check(a.cmd("doc-get %s late" % pid)["value"] == "gamma", "A lost B's acknowledged edit")
        check(a.cmd("doc-get %s" % pid)["heads"] == heads, "A's heads changed over the restart")
        # And B, restarted, still reaches A, and still has the blob.
        b.quit()
        b.start()
        b.cmd("sync " + pid)
        b.cmd("fetch-blob %s %s %d %s" % (pid, blob, 10 << 20, out + ".again"))
        check(digest(out + ".again") == hashlib.sha256(content).hexdigest(), "the blob is gone after a restart")
        for n in nodes:
            n.quit()
        return 0
    except Failure as e:
        print("p2p_sessions_e2e: " + str(e), file=sys.stderr)
        for name in sorted(os.listdir(work)):
            if name.endswith(".err"):
                with open(os.path.join(work, name)) as f:
                    print("--- %s\n%s" % (name, f.read()[-4000:]), file=sys.stderr)
        return 1
    finally:
        for n in nodes:
            if n.proc and n.proc.poll() is None:
                n.proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
