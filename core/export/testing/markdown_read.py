#!/usr/bin/python3
"""Reads a Markdown export as a note-taking vault would: the front matter between the first two
"---" lines with a YAML reader (python3-yaml), the rest with a CommonMark reader
(python3-markdown-it). Prints, as one JSON object, what a reader sees:

  {"front_matter": ..., "h1": [text, ...], "html": number of raw HTML pieces,
   "sections": [{"title": text, "link": href or null, "fields": {label: value},
                 "other": [text of any other paragraph]}]}

A section is one level-2 heading and the paragraphs up to the next; "link" is set when the
heading is exactly one link. A paragraph whose every line is "**Label:** value" gives fields."""
import json
import sys
from urllib.parse import unquote

import yaml
from markdown_it import MarkdownIt


def text_of(tokens):
    out = []
    for t in tokens:
        if t.type in ("text", "code_inline"):
            out.append(t.content)
        elif t.type in ("softbreak", "hardbreak"):
            out.append("\n")
    return "".join(out)


def heading(inline):
    children = inline.children or []
    if len(children) >= 2 and children[0].type == "link_open" and children[-1].type == "link_close":
        inner = children[1:-1]
        if not any(c.type == "link_open" for c in inner):
            # The reader percent-encodes what a URL may not hold (blanks, "<", "\\"); decoded,
            # the link is the one the note was written with.
            return text_of(inner), unquote(children[0].attrGet("href") or "")
    return text_of(children), None


def fields(inline):
    lines = [[]]
    for c in inline.children or []:
        if c.type == "softbreak":
            lines.append([])
        elif c.type != "text" or c.content:
            lines[-1].append(c)
    out = {}
    for line in lines:
        if len(line) < 3 or line[0].type != "strong_open" or line[2].type != "strong_close":
            return None
        label = line[1].content
        if line[1].type != "text" or not label.endswith(":"):
            return None
        out[label[:-1]] = text_of(line[3:]).strip()
    return out


def main(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if not text.startswith("---\n"):
        print(json.dumps({"error": "no front matter"}))
        return 1
    end = text.find("\n---\n", 3)
    front = yaml.safe_load(text[4:end + 1])
    body = text[end + len("\n---\n"):]

    tokens = MarkdownIt("commonmark").parse(body)
    h1 = []
    sections = []
    html = sum(1 for t in tokens if t.type == "html_block")
    for t in tokens:
        html += sum(1 for c in (t.children or []) if c.type == "html_inline")
    for i, t in enumerate(tokens):
        if t.type == "heading_open" and t.tag == "h1":
            h1.append(text_of(tokens[i + 1].children or []))
        elif t.type == "heading_open" and t.tag == "h2":
            title, link = heading(tokens[i + 1])
            sections.append({"title": title, "link": link, "fields": {}, "other": []})
        elif t.type == "paragraph_open" and sections:
            inline = tokens[i + 1]
            found = fields(inline)
            if found is None:
                sections[-1]["other"].append(text_of(inline.children or []))
            else:
                sections[-1]["fields"].update(found)
    print(json.dumps({"front_matter": front, "h1": h1, "html": html, "sections": sections}, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
