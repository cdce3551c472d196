#!/usr/bin/env python3
"""Checks the probe's report from the application's own page.
   check_probe.py <application's output> <the PDF the test stored>"""
import json
import re
import sys

report = None
answers = []
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("NORVEX-PROBE {"):
        report = json.loads(line[len("NORVEX-PROBE ") :])
    elif line.startswith("NORVEX-PROBE-SCHEME "):
        answers.append(json.loads(line[len("NORVEX-PROBE-SCHEME ") :]))
stored = open(sys.argv[2], "rb").read()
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
expect("cli not installed", r["cliInstalled"] == {"ok": True, "value": False}, r["cliInstalled"])
expect("no remote backends yet", r["remoteList"] == {"ok": True, "value": []}, r["remoteList"])
expect("member code from the window's share node",
       r["memberCode"]["ok"] is True and isinstance(r["memberCode"]["value"], str)
       and re.fullmatch(r"[0-9a-f]{64}", r["memberCode"]["value"]) is not None, r["memberCode"])
expect("a remote address that is no ticket", r["remoteAddBad"]["ok"] is False
       and r["remoteAddBad"]["value"]["kind"] == "invalid"
       and r["remoteAddBad"]["value"]["detail"].startswith("not a node address: "), r["remoteAddBad"])
expect("a remote add without its address", r["remoteAddNoArgs"]["ok"] is False
       and "missing required key address" in str(r["remoteAddNoArgs"]["value"]), r["remoteAddNoArgs"])
expect("no native package", r["packageKind"] == {"ok": True, "value": None}, r["packageKind"])
expect("no AppImage update", r["updaterCheck"] == {"ok": True, "value": None}, r["updaterCheck"])
PACKAGING = ". This looks like a packaging problem — please reinstall the app or file a bug report."
for key, name in (("installCli", "norvex"), ("installMcp", "norvex-mcp")):
    got = r[key]
    expect(
        key,
        not got["ok"]
        and isinstance(got["value"], str)
        and got["value"].startswith(f"Sidecar binary '{name}' was not found at ")
        and got["value"].endswith(f"/{name}{PACKAGING}"),
        got,
    )
expect("csp", r["csp"]["ok"] and r["csp"]["value"].startswith("default-src 'self'; frame-src 'self' "), r["csp"])
expect("pdf missing", r["pdfMissing"]["ok"] and r["pdfMissing"]["value"]["status"] == 404, r["pdfMissing"])
expect("pdf bad version", r["pdfBadVersion"]["ok"] and r["pdfBadVersion"]["value"]["status"] == 400, r["pdfBadVersion"])

# The stored PDF through the page's fetch and, with every header, as the shell answered it.
for key in ("pdfStored", "pdfLatest"):
    got = r[key]
    expect(
        key,
        got["ok"]
        and got["value"]["status"] == 200
        and got["value"]["type"] == "application/pdf"
        and got["value"]["size"] == len(stored)
        and got["value"]["head"] == stored[:8].decode("latin-1"),
        got,
    )
PDF_HEADERS = [["Access-Control-Allow-Origin", "*"], ["Content-Type", "application/pdf"], ["Content-Disposition", "inline"]]
served = [a for a in answers if a["uri"].endswith("/pdf?id=arxiv%3A2401.00001&version=2") and a["status"] == 200]
expect("stored pdf answer", served and served[0]["headers"] == PDF_HEADERS and served[0]["size"] == len(stored), answers)
missing = [a for a in answers if "id=missing" in a["uri"]]
expect("status-only answer", missing and missing[0]["headers"] == [["Access-Control-Allow-Origin", "*"]] and missing[0]["size"] == 0, answers)

# GET /api/papers through the bridge and the router, on the library the test stored a paper in.
papers = r["papers"]
expect(
    "api papers",
    papers["ok"] and any(p.get("source_id") == "arxiv:2401.00001" for p in papers["value"].get("papers", [])),
    papers,
)
expect("api bad req", not r["badReq"]["ok"] and "missing field `path`" in str(r["badReq"]["value"]), r["badReq"])
expect("api route error", r["routeError"] == {"ok": False, "value": {"status": 404, "detail": "route not found"}}, r["routeError"])
too_large = {"ok": False, "value": "IPC message exceeds the limit of 140858711 bytes"}
expect("ipc over the cap", r["tooLarge"] == too_large, r["tooLarge"])
expect("no tag from it", r["tagsAfter"]["ok"] and "x" * 64 not in json.dumps(r["tagsAfter"]["value"]), r["tagsAfter"])

# share_api through the real bridge: answers and errors in the api command's form.
expect("share projects", r["shareProjects"] == {"ok": True, "value": {"shared_projects": []}}, r["shareProjects"])
expect("share not found", r["shareNotFound"] == {"ok": False, "value": {"status": 404, "detail": "share nope not found"}}, r["shareNotFound"])
expect("share field error", r["shareNoTicket"] == {"ok": False, "value": {"status": 422, "detail": "missing `ticket` in body"}}, r["shareNoTicket"])
expect("share bad req", not r["shareBadReq"]["ok"] and "missing field `method`" in str(r["shareBadReq"]["value"]), r["shareBadReq"])

# The change journal: written at start-up, and one change more after an edit through the bridge.
expect("journal at start-up", isinstance(r["journalStart"], int) and r["journalStart"] >= 1, r["journalStart"])
expect("journal edit", r["journalEdit"]["ok"], r["journalEdit"])
after = r["journalAfter"]
expect("an edit becomes a change", isinstance(after, dict) and after.get("count") == after.get("before", -1) + 1 and after.get("lastMine") is True, after)

# The window's "Shared" item shows the shared-projects page with its join box.
shared = r.get("sharedPage")
expect("shared page from the sidebar", shared == {"link": True, "path": "/shared", "heading": True, "errorScreen": False, "joinBox": True}, shared)

if failures:
    raise SystemExit("\n".join(failures))
print("probe report: all checks passed")
