#!/usr/bin/env python3
"""Checks the probe's report from the application's own page."""
import json
import sys

report = None
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("NORVEX-PROBE {"):
        report = json.loads(line[len("NORVEX-PROBE ") :])
if report is None:
    raise SystemExit("no probe report")
if "error" in report:
    raise SystemExit(f"probe failed: {report['error']}")

failures = []


def expect(name, cond, got):
    if not cond:
        failures.append(f"{name}: got {json.dumps(got)}")


r = report
expect("bridge", r["bridge"] == "object", r["bridge"])
expect("title", r["title"] == "norVex", r["title"])
expect("app name", r["appName"] == {"ok": True, "value": "norVex"}, r["appName"])
expect("unknown command", r["unknown"] == {"ok": False, "value": "Command nope not found"}, r["unknown"])
expect("acl", r["acl"] == {"ok": False, "value": "Command plugin:window|set_title not allowed by ACL"}, r["acl"])
expect("offset", r["offset"]["ok"] and len(r["offset"]["value"]) == 2, r["offset"])
expect("theme", r["theme"] == "#0f0f1a", r["theme"])
expect("csp", r["csp"]["ok"] and r["csp"]["value"].startswith("default-src 'self'; frame-src 'self' "), r["csp"])
expect("pdf missing", r["pdfMissing"]["ok"] and r["pdfMissing"]["value"]["status"] == 404, r["pdfMissing"])
expect("pdf bad version", r["pdfBadVersion"]["ok"] and r["pdfBadVersion"]["value"]["status"] == 400, r["pdfBadVersion"])

if failures:
    raise SystemExit("\n".join(failures))
print("probe report: all checks passed")
