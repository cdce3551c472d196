#!/usr/bin/env python3
"""End-to-end-encrypted projects end to end: engine harness nodes A, B, C and D, each its own
process, and a norvex-relay.

A publishes a project of a small library holding a PDF and invites B (editor) and D (reader) by
member code; B accepts while A is down (the invite is parked in pending.bin) and finishes once A
is back (pending.bin empty). Both edit and sync to the same heads, and B's received document
file shows both edits and the PDF's blob ticket; B fetches the PDF and gets the same bytes by
b3sum, while no stored blob is the PDF. D, a reader, syncs, and nothing D uploads reaches A.
C, never invited, is refused with A's membership, registry and kv files unchanged, and so are
C's blob fetches, made straight to A's gate, and C's scripted sessions (garbage, a 2^63 length,
B's replayed hello); grants B forges and an old revocation B replays through its own session
are not applied. Faults: a link dropped mid-sync, a relay restart mid-sync, kill -9 of B
mid-sync and of A right after B's sync; each time every acknowledged edit survives, the state
files load, and the next sync converges. A's restart keeps its heads, members and blobs.

    p2p_sessions_e2e.py HARNESS RELAY AUTOMERGE_DUMP PDF_FIXTURE [--netns]

Loopback by default: B reaches A through the relay only (B runs without direct paths). With
--netns every node runs in a network namespace of its own linked only to the relay's, A and B
with a link of their own besides: the session is shown once directly (relay stopped) and once
through the relay (A-B link down). Needs root; exits 77 otherwise. Exits 0 when every check holds.
"""

import hashlib
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

# No bytecode cache beside the sources.
sys.dont_write_bytecode = True
from harness_nets import Namespaces

HARNESS, RELAY, DUMP, PDF_FIXTURE = sys.argv[1:5]
NETNS = "--netns" in sys.argv[5:]
SKIP = 77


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


def wait_until(cond, what, timeout=120):
    deadline = time.time() + timeout
    while not cond():
        if time.time() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.02)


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
        argv = [HARNESS, "node", "--engine", "--data", self.data] + self.argv_tail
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

    def answer(self, cmd, timeout=180, block=True):
        if not block:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return None
            check(line is not None, "%s ended; its log: %s" % (self.name, self.stderr()[-2000:]))
            got = json.loads(line)
        else:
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

    def read_bytes(self):
        """Bytes the process has read so far, sockets included."""
        with open("/proc/%d/io" % self.proc.pid) as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
        return 0

    def kill9(self):
        self.proc.kill()
        self.proc.wait()

    def quit(self):
        if self.proc and self.proc.poll() is None:
            self.send("quit")
            self.proc.wait(timeout=60)

    def wait_relay(self, timeout=120):
        wait_until(lambda: self.cmd("status")["relay"] == "connected", "%s to reach the relay" % self.name, timeout)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def state_digests(node):
    return {name: digest(os.path.join(node.data, name))
            for name in ("mintrel/state.bin", "sorvane/registry.bin", "sorvane/kv.bin")}


def dump(path):
    got = subprocess.run([DUMP, path], capture_output=True, text=True)
    check(got.returncode == 0, "automerge-dump %s failed: %s" % (path, got.stderr))
    return json.loads(got.stdout)


def b3sum(path):
    got = subprocess.run(["b3sum", "--no-names", path], capture_output=True, text=True)
    check(got.returncode == 0, "b3sum %s failed: %s" % (path, got.stderr))
    return got.stdout.strip()


def engine_files(node):
    """What the node's engine files on disk say, read by another process."""
    return json.loads(subprocess.run([HARNESS, "inspect", "engine", "--data", node.data], check=True,
                                     stdout=subprocess.PIPE, text=True).stdout)


def parked_on_disk(node):
    pending = engine_files(node)["pending"]
    if not pending["file"]:
        return []
    check(pending["ok"], "%s's pending.bin does not load: %r" % (node.name, pending))
    return pending["projects"]


def stored_blobs(node):
    """The blob store's data files: name to path."""
    data = os.path.join(node.data, "sorvane", "blobs", "data")
    return {n: os.path.join(data, n) for n in (os.listdir(data) if os.path.isdir(data) else [])}


def engine_files_sound(node, projects):
    got = engine_files(node)
    check(got["kv"]["ok"], "%s's kv.bin does not load: %r" % (node.name, got["kv"]))
    check(got["registry"]["ok"] and [p["id"] for p in got["registry"]["projects"]] == projects,
          "%s's registry: %r" % (node.name, got["registry"]))
    check(not [n for n in got["set_aside"] if not n.endswith(".tmp")], "%s set a file aside: %r" % (node.name, got))


def kv_state(node):
    try:
        st = os.stat(os.path.join(node.data, "sorvane", "kv.bin"))
        return (st.st_size, st.st_mtime_ns, st.st_ino)
    except FileNotFoundError:
        return None


def cut_mid_sync(b, pid, cut):
    """Sends B's sync and calls `cut` once B has stored part of what it receives (its kv.bin
    changed) but not answered yet. Gives False when the sync finished first."""
    start = kv_state(b)
    b.send("sync " + pid)
    deadline = time.time() + 600
    while kv_state(b) == start:
        got = b.answer("sync", block=False)
        if got is not None:
            check(got["ok"], "B's sync failed before the cut: %r" % got)
            return False
        check(time.time() < deadline, "B's sync stored nothing")
        time.sleep(0.002)
    cut()
    return True


def fill_and_cut(a, b, pid, cut, restore=None):
    """A takes in a pile of edits, B syncs and `cut` comes mid-sync; a bigger pile when B's sync
    was too quick to be caught. With `restore`, the cut must end the sync: B's first store can
    come after everything it lacked has arrived, and a cut then leaves nothing to break, so a
    sync that still succeeds is followed by `restore` and a bigger pile. Gives B's answer then."""
    for count in (200, 800, 3200):
        a.cmd("doc-fill %s %d 8192" % (pid, count), timeout=600)
        if not cut_mid_sync(b, pid, cut):
            continue
        if restore is None:
            return None
        got = b.answer("sync", timeout=300)
        if not got["ok"]:
            return got
        restore()
    raise Failure("B's sync always finished before the cut")


def main():
    if NETNS:
        if os.geteuid() != 0:
            print("skipped: network namespaces need root")
            return SKIP
        if shutil.which("ip") is None:
            print("skipped: iproute2 (ip) is not installed")
            return SKIP
    work = tempfile.mkdtemp(prefix="p2p-sessions-e2e-")
    nets = Namespaces(os.getpid(), hosts="ABCD") if NETNS else None
    nodes = []
    relay = None
    try:
        if nets:
            try:
                nets.build()
                nets.pair("A", "B")
            except subprocess.CalledProcessError as e:
                nets.remove()
                print("skipped: cannot make network namespaces here: %s" % (e.stderr or b"").decode().strip())
                return SKIP
        host = "198.18.0.1" if NETNS else "127.0.0.1"
        token = "e2e-token-" + os.urandom(8).hex()
        token_file = os.path.join(work, "token")
        with open(token_file, "w") as f:
            f.write(token + "\n")
        cert_dir = os.path.join(work, "cert")
        subprocess.run([HARNESS, "dev-cert", "--out", cert_dir, "--name", host], check=True)
        relay = Relay(work, nets, token_file, cert_dir, host)
        relay.start()

        common = ["--relay", relay.url(), "--token-file", token_file, "--relay-ca", os.path.join(cert_dir, "ca.pem")]
        # A keeps its port across restarts, so its tickets' direct addresses stay good.
        a_bind = "0.0.0.0:47300" if NETNS else "127.0.0.1:%d" % free_udp_port()
        other_bind = "0.0.0.0:0" if NETNS else "127.0.0.1:0"
        a = Node("A", work, common + ["--bind", a_bind], nets)
        b = Node("B", work, common + ["--bind", other_bind] + ([] if NETNS else ["--no-direct"]), nets)
        c = Node("C", work, common + ["--bind", other_bind], nets)
        d = Node("D", work, common + ["--bind", other_bind], nets)
        nodes = [a, b, c, d]
        for n in nodes:
            n.start()
            n.wait_relay()

        # A small library whose project holds a real PDF, published by A.
        pdf = os.path.join(work, "paper.pdf")
        subprocess.run([PDF_FIXTURE, "long", pdf, "40"], check=True)
        with open(pdf, "rb") as f:
            content = f.read()
        pdf_sum = b3sum(pdf)
        library = os.path.join(work, "library")
        made = json.loads(subprocess.run([HARNESS, "library-fixture", "--data", library, "--pdf", pdf], check=True,
                                         stdout=subprocess.PIPE, text=True).stdout)
        created = a.cmd("create-e2ee --library %s %d" % (library, made["project"]))
        pid = created["share_id"]
        check(created["papers"] == 3 and list(created["blobs"]) == [made["papers"][0]],
              "A's project or its blobs: %r" % created)
        blob = created["blobs"][made["papers"][0]]
        blob_hash = a.cmd("inspect-ticket " + blob)["hash"]
        check(blob_hash != pdf_sum, "the blob is named by the plaintext's hash")

        # Each invite seals the history and the PDF again for the members it has now, as the
        # share routes do: the PDF's ticket is the last invite's.
        code = b.cmd("member-code")["code"]
        b_member = b.cmd("my-member")["member"]
        d_member = d.cmd("my-member")["member"]
        invited = a.cmd("invite %s %s edit" % (pid, code))
        ticket = invited["ticket"]
        check(list(invited["blobs"]) == [made["papers"][0]] and invited["blobs"][made["papers"][0]] != blob,
              "the invite did not seal the PDF again: %r" % invited)
        check(a.cmd("invite %s %s edit" % (pid, code))["ticket"] == ticket, "a second ticket differs")
        invited = a.cmd("invite %s %s read" % (pid, d.cmd("member-code")["code"]))
        d_ticket = invited["ticket"]
        check(d_ticket == ticket, "the reader's ticket differs from the editor's")
        blob = invited["blobs"][made["papers"][0]]
        blob_hash = a.cmd("inspect-ticket " + blob)["hash"]

        # B accepts while A is away: parked in pending.bin, then finished once A is back.
        a.quit()
        got = b.cmd("accept " + ticket, timeout=120)
        check(got["parked"] is True, "accept with A down: %r" % got)
        check(parked_on_disk(b) == [pid], "pending.bin does not hold the invite")
        a.start()
        a.wait_relay()
        b.cmd("sync " + pid)
        check(parked_on_disk(b) == [], "pending.bin still holds the invite after the sync")
        check(b.cmd("pending")["parked"] == [], "the parked invite stayed after the sync")
        received = os.path.join(b.data, "share", "e2ee", "received", pid + ".automerge")
        check(os.path.isfile(received), "B stored no received document")

        if nets:
            # Directly: with the relay gone, only the A-B link is left.
            relay.kill()
            b.cmd("doc-set %s path direct" % pid)
            b.cmd("sync " + pid)
            check(a.cmd("doc-get %s path" % pid)["value"] == "direct", "the direct session did not carry B's edit")
            # A relay restart on the same address; then through the relay, the A-B link down.
            relay.start()
            a.wait_relay()
            b.wait_relay()
            nets.link("AB", False)
            b.cmd("doc-set %s path relayed" % pid)
            b.cmd("sync " + pid)
            check(a.cmd("doc-get %s path" % pid)["value"] == "relayed", "the relayed session did not carry B's edit")
            nets.link("AB", True)
        else:
            # B has no direct paths: a relay restart, and the next session goes through the new one.
            relay.kill()
            relay.start()
            a.wait_relay()
            b.wait_relay()
            b.cmd("doc-set %s path relayed" % pid)
            b.cmd("sync " + pid)
            check(a.cmd("doc-get %s path" % pid)["value"] == "relayed", "no session after the relay restart")

        # Both edit; one sync brings both to the same heads, and the document file B keeps holds
        # both edits and the PDF's ticket.
        a.cmd("edit %s edited-on-A" % pid)
        b.cmd("edit %s edited-on-B" % pid)
        b.cmd("sync " + pid)
        at_a, at_b = a.cmd("doc-get %s" % pid), b.cmd("doc-get %s" % pid)
        check(at_a["heads"] == at_b["heads"], "heads differ after the sync")
        seen = dump(received)
        check(seen["heads"] == at_a["heads"], "B's received file has other heads than A")
        text = json.dumps(seen["objects"])
        check('"edited-on-A"' in text and '"edited-on-B"' in text, "B's received file lacks an edit: %s" % text[:400])
        tickets = set(re.findall(r'"(blob[a-z2-7]+)"', text))
        check(tickets == {blob}, "B's received file names other blobs: %r" % tickets)

        # The PDF as a blob: B's fetch gives the same bytes, and nobody stores the plaintext.
        out = os.path.join(work, "fetched.pdf")
        b.cmd("fetch-blob %s %s %d %s" % (pid, blob, 10 << 20, out))
        check(b3sum(out) == pdf_sum, "the fetched PDF differs")
        for node in (a, b):
            held = stored_blobs(node)
            check(blob_hash in held, "%s does not store the blob" % node.name)
            check(b3sum(held[blob_hash]) == blob_hash, "%s's stored blob is not what its name says" % node.name)
            for name, path in held.items():
                with open(path, "rb") as f:
                    check(content not in f.read(), "%s stores the PDF in the clear" % node.name)

        # D, a reader: it reads what was written before it came (its invite sealed the history
        # again), and what it uploads never reaches A.
        d.cmd("accept " + d_ticket)
        d.cmd("sync " + pid)
        text = json.dumps(dump(os.path.join(d.data, "share", "e2ee", "received", pid + ".automerge"))["objects"])
        check('"edited-on-A"' in text and '"edited-on-B"' in text, "D cannot read the edits: %s" % text[:400])
        heads_before = a.cmd("doc-get %s" % pid)["heads"]
        d.cmd("doc-set %s from_d delta" % pid)
        d.cmd("sync " + pid)
        got = a.cmd("doc-get %s from_d" % pid)
        check(got["heads"] == heads_before and got["value"] is None, "D's edit reached A: %r" % got)

        # C was never invited: refused, and A's files are as they were, through every wrong way in.
        before = state_digests(a)
        got = c.cmd("accept " + ticket, ok=False)
        check("host refused" in got["error"], "C was not refused: %r" % got)
        # C's blob fetches go straight to A; A's gate turns C away, with or without a project
        # named, while it lets D, a member, download the same blob.
        for announce in ("", " " + pid):
            got = c.cmd("fetch-blob %s %s %d %s anyway%s" % (pid, blob, 10 << 20, out + ".c", announce), ok=False)
            check("application code 1: refused" in got["error"], "A's gate did not refuse C: %r" % got)
        check(stored_blobs(c) == {}, "C stores a blob")
        d.cmd("fetch-blob %s %s %d %s anyway %s" % (pid, blob, 10 << 20, out + ".d", pid))
        check(blob_hash in stored_blobs(d), "A's gate did not let its reader download the blob")
        b_hello = b.cmd("session-hello")["hello"]
        for mode, named in (("huge", "peer sent oversized frame (9223372036854775808 bytes)"),
                            ("garbage", "malformed preamble hello"),
                            ("hello " + b_hello, "device binding endpoint")):
            got = c.cmd("rogue-session %s %s" % (ticket, mode))
            check(not got["acked"], "A finished a session with C (%s)" % mode.split()[0])
            wait_until(lambda: named in a.stderr(), "A to name the failure: " + named, 60)
        check(a.cmd("status")["node"] == a.node_id, "A is not up")
        check(state_digests(a) == before, "C's attempts changed A's files")

        # B forges grants for C through its own session: A takes none of them in.
        a.cmd("learn-card " + c.cmd("member-code")["code"])
        c_member = c.cmd("my-member")["member"]

        def members_unchanged(what):
            check(a.cmd("access %s %s" % (pid, c_member))["access"] is None, what + " made C a member")
            check(a.cmd("access %s %s" % (pid, b_member))["access"] == "Edit", what + " changed B's role")
            check(a.cmd("access %s %s" % (pid, d_member))["access"] == "Read", what + " changed D's role")
            got = c.cmd("accept " + ticket, ok=False)
            check("host refused" in got["error"], "C got in after %s: %r" % (what, got))

        got = b.cmd("rogue-session %s forged %s" % (ticket, c_member))
        check(got["acked"], "A did not finish B's session: %r" % got)
        members_unchanged("the forged grants")

        # D is revoked and taken back; B, who saw the revocation, hands it to A again later.
        a.cmd("revoke %s %s" % (pid, d_member))
        check(a.cmd("access %s %s" % (pid, d_member))["access"] is None, "D's revocation did not take")
        b.cmd("sync " + pid)
        old = b.cmd("revocations")
        check(old["count"] >= 1, "B holds no revocation: %r" % old)
        a.cmd("role %s %s read" % (pid, d_member))
        b.cmd("sync " + pid)
        got = b.cmd("rogue-session %s events %s" % (ticket, old["events"]))
        check(got["acked"], "A did not finish B's session: %r" % got)
        members_unchanged("the replayed revocation")

        # A link dropped mid-sync: a named error, A stays up, and the next sync converges.
        def drop():
            if nets:
                nets.link("B", False)
                nets.link("AB", False)
            else:
                relay.kill()

        def undrop():
            if nets:
                nets.link("B", True)
                nets.link("AB", True)
            else:
                relay.start()
                b.wait_relay()
            a.wait_relay()

        def undrop_and_sync():
            undrop()
            wait_until(lambda: b.cmd("sync " + pid, ok=None, timeout=300)["ok"], "B to sync again", 300)

        failed = fill_and_cut(a, b, pid, drop, restore=undrop_and_sync)
        check(failed["error"], "the dropped link did not end in a named error: %r" % failed)
        undrop()
        check(a.cmd("status")["node"] == a.node_id, "A is not up after the drop")
        b.cmd("sync " + pid, timeout=600)
        check(b.cmd("doc-get %s" % pid)["heads"] == a.cmd("doc-get %s" % pid)["heads"], "no convergence after the drop")

        # The relay restarts while B's session runs through it. The session's connection may
        # ride through (both nodes register again within a second and the lost packets are sent
        # again) or end; it must not hang, an ending must name its cause, and the next sync
        # converges.
        if nets:
            nets.link("AB", False)
            # B's relay connection may still be the one the dropped link broke, not yet noticed
            # by B's side: the restart is meant to meet a session that runs through a working
            # relay, so one plain sync through it comes first.
            b.wait_relay()
            wait_until(lambda: b.cmd("sync " + pid, ok=None, timeout=300)["ok"], "B to sync through the relay", 300)

        def restart():
            relay.kill()
            relay.start()

        fill_and_cut(a, b, pid, restart)
        got = b.answer("sync", timeout=300)
        check(got["ok"] or got["error"], "the relay restart ended B's sync without a cause: %r" % got)
        print("relay restart mid-sync: %s" % ("the session rode through" if got["ok"] else got["error"]),
              file=sys.stderr)
        a.wait_relay()
        b.wait_relay()
        check(a.cmd("status")["node"] == a.node_id, "A is not up after the relay restart")
        b.cmd("sync " + pid, timeout=600)
        check(b.cmd("doc-get %s" % pid)["heads"] == a.cmd("doc-get %s" % pid)["heads"],
              "no convergence after the relay restart")
        if nets:
            nets.link("AB", True)

        # kill -9 of B mid-sync: B's files load, nothing it held is lost, the next sync is good.
        b.cmd("doc-set %s before_kill kept" % pid)
        held = set(b.cmd("heads %s e2ee" % pid)["changes"])
        fill_and_cut(a, b, pid, b.kill9)
        engine_files_sound(b, [pid])
        b.start()
        b.wait_relay()
        check(held <= set(b.cmd("heads %s e2ee" % pid)["changes"]), "B lost changes it held before the kill")
        b.cmd("sync " + pid, timeout=600)
        check(b.cmd("doc-get %s" % pid)["heads"] == a.cmd("doc-get %s" % pid)["heads"], "no convergence after the kill")
        check(a.cmd("doc-get %s before_kill" % pid)["value"] == "kept", "B's edit did not reach A after the kill")

        # kill -9 of A right after B's sync returned: the acknowledged edit survives, and A's
        # restart keeps its heads, its members and its blobs.
        b.cmd("doc-set %s late gamma" % pid)
        b.cmd("sync " + pid)
        heads = b.cmd("doc-get %s" % pid)["heads"]
        a.kill9()
        engine_files_sound(a, [pid])
        a.start()
        a.wait_relay()
        check(a.cmd("doc-get %s late" % pid)["value"] == "gamma", "A lost B's acknowledged edit")
        check(a.cmd("doc-get %s" % pid)["heads"] == heads, "A's heads changed over the restart")
        check(a.cmd("access %s %s" % (pid, b_member))["access"] == "Edit", "B's role changed over the restart")
        check(a.cmd("access %s %s" % (pid, d_member))["access"] == "Read", "D's role changed over the restart")
        check(a.cmd("access %s %s" % (pid, c_member))["access"] is None, "C became a member over the restart")
        # B drops its copy of the blob and fetches it from the restarted A.
        b.quit()
        os.remove(stored_blobs(b)[blob_hash])
        b.start()
        b.wait_relay()
        check(blob_hash not in stored_blobs(b), "B still holds the blob")
        b.cmd("sync " + pid)
        b.cmd("fetch-blob %s %s %d %s" % (pid, blob, 10 << 20, out + ".again"))
        check(b3sum(out + ".again") == pdf_sum, "A's blob is gone after its restart")
        # B's restart keeps its own blobs: with A away, B reads the PDF from its store.
        a.quit()
        b.quit()
        b.start()
        b.cmd("fetch-blob %s %s %d %s" % (pid, blob, 10 << 20, out + ".local"))
        check(b3sum(out + ".local") == pdf_sum, "B's blob is gone after its restart")
        for n in nodes:
            n.quit()
        relay.kill()
        for name in os.listdir(work):
            if name.endswith(".err"):
                with open(os.path.join(work, name)) as f:
                    check(token not in f.read(), "the token appears in " + name)
        print("ok")
        return 0
    except Failure as e:
        where = traceback.extract_tb(e.__traceback__)
        line = next((f.lineno for f in reversed(where) if f.name == "main"), None)
        print("p2p_sessions_e2e: %s (line %s)" % (e, line), file=sys.stderr)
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
