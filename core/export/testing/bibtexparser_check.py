#!/usr/bin/python3
"""Reads a BibTeX file with python3-bibtexparser and checks its entries against a JSON list of
{"ID", "title", "doi"} (our reader's view of the same file). Exit status 0 when they agree."""
import json
import re
import sys

import bibtexparser
from bibtexparser.bparser import BibTexParser


def norm(text):
    # Both readers keep TeX commands; braces and runs of blanks are where they may differ.
    text = text.replace("\\textbraceleft", "{").replace("\\textbraceright", "}")
    text = re.sub(r"(?<!\\)[{}]", "", text)
    return re.sub(r"\s+", " ", text).strip()


def main(bib_path, expected_path):
    with open(bib_path, encoding="utf-8") as f:
        parser = BibTexParser(common_strings=True, ignore_nonstandard_types=False)
        db = bibtexparser.load(f, parser=parser)
    with open(expected_path, encoding="utf-8") as f:
        expected = json.load(f)
    got = db.entries
    ok = True
    if len(got) != len(expected):
        print(f"entry count {len(got)} != {len(expected)}")
        return 1
    for g, e in zip(got, expected):
        for field in ("ID", "title", "doi"):
            gv = norm(g.get(field, ""))
            ev = norm(e[field])
            if field == "ID":
                gv, ev = g.get("ID", ""), e["ID"]
            if gv != ev:
                print(f"{e['ID']}: {field} {gv!r} != {ev!r}")
                ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
