#!/usr/bin/env python3
"""Plain sharing end to end: harness nodes A, B and C, each its own process, and a norvex-relay.

A publishes a project and B joins it; C, who holds no valid ticket, gets nothing; a dropped
link and a relay restart end in a named error and then converge; kill -9 of B mid-sync and of A
mid-save leave files that load; restarts keep A's node id and tickets, and A serves its
published documents again by itself. A's end-to-end-encrypted project keeps every answered
edit, its registry and a loadable kv.bin through a kill -9 in a burst of edits.

    p2p_e2e.py HARNESS RELAY AUTOMERGE_DUMP [--netns]

With --netns every node runs in a network namespace of its own, linked only to the relay's
(needs root; exits 77 otherwise). Loopback otherwise. Exits 0 when every check holds.
"""

import hashlib
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# No bytecode cache beside the sources.
sys.dont_write_bytecode = True
from harness_nets import Namespaces

HARNESS, RELAY, DUMP = sys.argv[1], sys.argv[2], sys.argv[3]
NETNS = "--netns" in sys.argv[4:]
SKIP = 77


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Relay:
    def __init__(self, work, nets, token_file, cert_dir, host):
        self.work, self.nets, self.token_file, self.cert_dir, self.host = work, nets, token_file, cert_dir, host
        self.port = 0
        self.proc = None
        self.runs = 0

    def start(self):
        self.runs += 1
        argv = [RELAY, "--listen", "%s:%d" % (self.host, self.port), "--cert", os.path.join(self.cert_dir, "cert.pem"),
                "--key", os.path.join(self.cert_dir, "key.pem"), "--token-file", self.token_file]
        if self.nets:
            argv = self.nets.wrap("R", argv)
        err = open(os.path.join(self.work, "relay%d.err" % self.runs), "w")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, text=True)
        line = self.proc.stdout.readline()
        check(line.startswith("listening on "), "the relay did not start: %r" % line)
        self.port = int(line.strip().rsplit(":", 1)[1])

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def url(self):
        return "https://%s:%d/" % (self.host, self.port)


class Node:
    def __init__(self, name, work, argv_tail, nets):
        self.name, self.work, self.argv_tail, self.nets = name, work, argv_tail, nets
        self.data = os.path.join(work, name)
        self.runs = 0
        self.proc = None

    def start(self):
        self.runs += 1
        argv = [HARNESS, "node", "--data", self.data] + self.argv_tail
        if self.nets:
            argv = self.nets.wrap(self.name, argv)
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

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def answer(self, cmd, timeout=180):
        got = self._next(timeout)
        check(got.get("cmd") == cmd, "%s answered %r to %s" % (self.name, got, cmd))
        return got

    def cmd(self, line, timeout=180, ok=True):
        self.send(line)
        got = self.answer(line.split()[0], timeout)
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
            try:
                self.send("quit")
                self.proc.wait(timeout=30)
            except Exception:
                self.proc.kill()
                self.proc.wait()

    def wait_relay(self, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.cmd("status")["relay"] == "connected":
                return
            time.sleep(0.1)
        raise Failure("%s did not reach the relay" % self.name)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def files_of(node):
    out = {}
    for root, _, names in os.walk(node.data):
        for n in names:
            p = os.path.join(root, n)
            out[os.path.relpath(p, node.data)] = sha256(p)
    return out


def dump(path):
    got = subprocess.run([DUMP, path], capture_output=True, text=True)
    check(got.returncode == 0, "automerge-dump %s failed: %s" % (path, got.stderr))
    d = json.loads(got.stdout)
    return {"heads": d["heads"], "changes": sorted(c["hash"] for c in d["changes"]), "objects": d["objects"]}


def shared(node, pid):
    return os.path.join(node.data, "share", pid + ".automerge")


def received(node, pid):
    return os.path.join(node.data, "share", "received", pid + ".automerge")


def main():
    if NETNS:
        if os.geteuid() != 0:
            print("skipped: network namespaces need root")
            return SKIP
        if shutil.which("ip") is None:
            print("skipped: iproute2 (ip) is not installed")
            return SKIP
    work = tempfile.mkdtemp(prefix="p2p-e2e-")
    nets = Namespaces(os.getpid()) if NETNS else None
    nodes = []
    relay = None
    try:
        if nets:
            try:
                nets.build()
            except subprocess.CalledProcessError as e:
                nets.remove()
                print("skipped: cannot make network namespaces here: %s" % (e.stderr or b"").decode().strip())
                return SKIP
        host = "198.18.0.1" if NETNS else "127.0.0.1"
        token = "e2e-token-" + os.urandom(8).hex()
        token_file = os.path.join(work, "token")
        with open(token_file, "w") as f:
            f.write(token + "\n")
        dek_file = os.path.join(work, "dek")
        with open(dek_file, "w") as f:
            f.write(os.urandom(32).hex() + "\n")
        cert_dir = os.path.join(work, "cert")
        subprocess.run([HARNESS, "dev-cert", "--out", cert_dir, "--name", host], check=True)
        relay = Relay(work, nets, token_file, cert_dir, host)
        relay.start()

        bind = "0.0.0.0:0" if NETNS else "127.0.0.1:0"
        # The product's own frame timeout: a shorter one let a busy machine's sanitized B, working
        # out its next message over the 3,000-paper document, look like a peer that went away.
        common = ["--relay", relay.url(), "--token-file", token_file, "--relay-ca", os.path.join(cert_dir, "ca.pem"),
                  "--bind", bind, "--frame-timeout-ms", "60000"]
        a = Node("A", work, common + ["--dek-file", dek_file], nets)
        b = Node("B", work, common, nets)
        c = Node("C", work, common, nets)
        nodes = [a, b, c]
        for n in nodes:
            n.start()
            n.wait_relay()

        # A publishes, B joins: the same heads, the same document.
        pid = "e2e-project"
        a.cmd("seed %s 200" % pid)
        ticket = a.cmd("publish " + pid)["ticket"]
        seen = a.cmd("inspect-ticket " + ticket)
        check(seen["secret"] is True and seen["share_id"] == pid, "the ticket: %r" % seen)
        check(seen["addrs"] == [relay.url()], "a node with a relay hands out its relay only: %r" % seen["addrs"])
        check(token not in json.dumps(seen), "inspect showed the token")
        joined = b.cmd("join " + ticket)
        check(joined["heads"] == a.cmd("heads " + pid)["heads"], "B's heads differ from A's")
        check(dump(received(b, pid)) == dump(shared(a, pid)), "B's copy differs from A's model")
        a.cmd("edit %s A's second edit" % pid)
        a.cmd("publish " + pid)
        joined = b.cmd("join " + ticket)
        check(joined["heads"] == a.cmd("heads " + pid)["heads"], "B did not follow A's edit")
        check(dump(received(b, pid)) == dump(shared(a, pid)), "B's copy differs after the edit")

        # C holds no valid secret: it gets nothing, and A stays as it was.
        before = files_of(a)
        forged = c.cmd("inspect-ticket " + ticket)
        check(forged["secret"], "inspect lost the secret's presence")
        for mode in ("nosecret", "wrongsecret"):
            got = c.cmd("probe %s %s" % (ticket, mode))["closed"]
            check(got["by_peer"] and got["code"] == 1 and got["reason"] == "refused", "%s: %r" % (mode, got))
        for mode, named in (("garbage", "invalid utf-8"), ("huge", "peer sent oversized frame (9223372036854775808 bytes)"),
                            ("empty", "initiator sent empty project id")):
            got = c.cmd("probe %s %s" % (ticket, mode))["closed"]
            check(got["code"] == 0, "%s: %r" % (mode, got))
            deadline = time.time() + 30
            while named not in a.stderr() and time.time() < deadline:
                time.sleep(0.1)
            check(named in a.stderr(), "A did not name the %s failure" % mode)
        got = c.cmd("probe %s lane" % ticket)["closed"]
        check(got["by_peer"] and got["code"] == 1 and got["reason"] == "", "lane: %r" % got)
        check(a.cmd("addr")["node"] == a.node_id, "A is not up")
        check(files_of(a) == before, "C's visit changed A's files")
        check(not os.path.exists(received(c, pid)), "C received a copy")

        # A dropped link mid-sync: a named error, then the next sync converges. A join quick
        # enough to finish before the drop is tried again on a bigger share of its own.
        def restore():
            if nets:
                nets.link("B", True)
                # And a relay restart, on the same address.
                relay.kill()
            relay.start()
            a.wait_relay()
            b.wait_relay()

        for papers in (3000, 12000, 48000):
            big = "e2e-big-%d" % papers
            a.cmd("seed %s %d" % (big, papers), timeout=600)
            big_ticket = a.cmd("publish " + big)["ticket"]
            b.send("join " + big_ticket)
            time.sleep(0.5)
            if nets:
                nets.link("B", False)
            else:
                relay.kill()
            failed = b.answer("join", timeout=240)
            restore()
            if not failed["ok"]:
                break
        check(not failed["ok"] and failed["error"].startswith("transport error: share transport: "),
              "the dropped link did not end in a named error: %r" % failed)
        joined = b.cmd("join " + big_ticket, timeout=600)
        check(joined["heads"] == a.cmd("heads " + big)["heads"], "no convergence after the relay came back")
        old_heads = joined["heads"]

        # kill -9 of B mid-sync: its copy is the old one or the new one, whole.
        new_heads = a.cmd("edit %s after the restart" % big)["heads"]
        a.cmd("publish " + big)
        b.send("join " + big_ticket)
        time.sleep(0.3)
        b.kill9()
        left = dump(received(b, big))["heads"]
        check(left in (old_heads, new_heads), "B's copy is neither old nor new")
        b.start()
        b.wait_relay()

        # kill -9 of A mid-save: state.bin loads afterwards; A keeps its id and tickets.
        a.send("save-loop 400")
        state_file = os.path.join(a.data, "mintrel", "state.bin")
        deadline = time.time() + 120
        while not os.path.exists(state_file) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        a.kill9()
        old_id = a.node_id
        a.start()
        a.wait_relay()
        check(a.node_id == old_id, "A's node id changed across restarts")
        state = a.cmd("inspect-state")
        check(state["file"] and state["version"] == 2, "state.bin after the kill: %r" % state)
        check(os.path.getsize(os.path.join(a.data, "device.key")) == 89, "A's device key is not sealed")
        # A's published documents are served again without a new publish, still only to the
        # holders of their secret.
        got = c.cmd("probe %s wrongsecret" % ticket)["closed"]
        check(got["by_peer"] and got["code"] == 1 and got["reason"] == "refused", "after the restart: %r" % got)
        joined = b.cmd("join " + ticket)
        check(joined["heads"] == a.cmd("heads " + pid)["heads"], "A's old ticket no longer works")

        # An end-to-end-encrypted project on A: created, edited, each edit answered once kv.bin
        # holds it. A kill -9 in a burst of edits loses no answered edit, keeps the registry and
        # leaves a kv.bin that loads (the old or the new), with nothing set aside.
        sec = "e2e-secure"
        made = a.cmd("create-e2ee %s 20" % sec)
        edited = a.cmd("edit %s A's first secure edit" % sec)
        check(set(made["changes"]) < set(edited["changes"]), "the edit did not reach the engine's document")
        check(a.cmd("heads %s e2ee" % sec)["heads"] == edited["heads"], "heads differ from the edit's answer")
        before_kill = a.cmd("inspect-engine")
        projects = before_kill["registry"]["projects"]
        check(before_kill["registry"]["ok"] and [(p["id"], p["host"]) for p in projects] == [(sec, "none")],
              "the registry after creation: %r" % before_kill["registry"])
        check(before_kill["kv"]["ok"], "kv.bin after creation: %r" % before_kill["kv"])
        for i in range(60):
            a.send("edit %s burst %d" % (sec, i))
        acked = edited["changes"]
        for _ in range(5):
            got = a.answer("edit")
            check(got["ok"], "a burst edit failed: %r" % got)
            acked = got["changes"]
        a.kill9()
        a.start()
        a.wait_relay()
        kept = a.cmd("heads %s e2ee" % sec)
        check(set(acked) <= set(kept["changes"]), "an answered edit was lost by the kill")
        after_kill = a.cmd("inspect-engine")
        check(after_kill["registry"]["ok"] and after_kill["registry"]["projects"] == projects,
              "the registry after the kill: %r" % after_kill["registry"])
        check(after_kill["kv"]["ok"], "kv.bin after the kill: %r" % after_kill["kv"])
        check(not [n for n in after_kill["set_aside"] if not n.endswith(".tmp")],
              "a state file was set aside: %r" % after_kill["set_aside"])
        later = a.cmd("edit %s after the kill" % sec)
        check(set(kept["changes"]) < set(later["changes"]), "the project took no edit after the kill")
        with open(dek_file) as f:
            dek = f.read().strip()
        check(dek not in json.dumps(after_kill), "inspect showed the key-store key")

        for n in nodes:
            n.quit()
        relay.kill()
        offline = json.loads(subprocess.run([HARNESS, "inspect", "engine", "--data", a.data], check=True,
                                            stdout=subprocess.PIPE, text=True).stdout)
        check(offline["kv"]["ok"] and offline["registry"]["projects"] == projects and
              not [n for n in offline["set_aside"] if not n.endswith(".tmp")], "A's engine files after quit: %r" % offline)
        for name in os.listdir(work):
            if name.endswith(".err"):
                with open(os.path.join(work, name)) as f:
                    text = f.read()
                    check(token not in text, "the token appears in " + name)
                    check(dek not in text, "the key-store key appears in " + name)
        print("ok")
        return 0
    except Failure as e:
        print("p2p_e2e: " + str(e), file=sys.stderr)
        for name in sorted(os.listdir(work)):
            if name.endswith(".err"):
                with open(os.path.join(work, name)) as f:
                    print("--- %s\n%s" % (name, f.read()[-4000:]), file=sys.stderr)
        return 1
    finally:
        for n in nodes:
            if n.proc and n.proc.poll() is None:
                n.proc.kill()
        if relay and relay.proc and relay.proc.poll() is None:
            relay.proc.kill()
        if nets:
            nets.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
