#!/usr/bin/env python3
"""Checks what the fixture editor reported from its frame on the Editor page.
   check_editor_probe.py <application's output> <vault folder of the project>"""
import json
import os
import sys

report = None
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("NORVEX-PROBE {"):
        report = json.loads(line[len("NORVEX-PROBE "):])
if report is None:
    raise SystemExit("no probe report")
if "error" in report:
    raise SystemExit(f"probe failed: {json.dumps(report)}")

failures = []


def expect(name, cond, got):
    if not cond:
        failures.append(f"{name}: got {json.dumps(got)}")


r = report["report"]
expect("installed", report["status"]["installed"] is True, report["status"])
expect("origin", report["origin"] == "quindral://localhost", report["origin"])
# The theme may come twice (frame load, then ready); the document follows a theme.
seen = r["seen"]
expect("theme before doc", seen[0] == "quindral:theme" and "quindral:doc:open" in seen, seen)
expect("project", r["projectId"] == report["noteId"] and r["mainFile"] == "main.tex", [r["projectId"], r["mainFile"]])
expect("write", r["write"]["ok"] is True, r["write"])
expect("read", r["read"]["ok"] and r["read"]["value"]["data"] == "written by the fixture", r["read"])
names = [e["name"] for e in r["list"]["value"]["entries"]] if r["list"]["ok"] else r["list"]
expect("list", names == ["fixture", "main.tex"], names)
expect("traversal", r["traversal"]["ok"] is False and r["traversal"]["error"] == "path traversal is not allowed", r["traversal"])
expect("no norvex fetch", r["norvexFetch"] == "blocked", r["norvexFetch"])
expect("texlive", r["texlive"] == {"status": 200, "fileid": "cmr10.tfm", "body": "made-up font metrics"}, r["texlive"])
expect("no ipc", r["ipc"] is False, r["ipc"])
on_disk = os.path.join(sys.argv[2], f"note_{report['noteId']}", "fixture", "out.tex")
expect("file on disk", os.path.isfile(on_disk) and open(on_disk).read() == "written by the fixture", on_disk)
if failures:
    raise SystemExit("\n".join(failures))
