#!/usr/bin/env bash
# PDFs entering the library through the built norvex-dev: one uploaded as base64 becomes a
# listed paper whose PDF is stored (the tool finds the application's PDF worker by itself), a
# worker that fails is an error and stores nothing, and links served by norvex-pdf-fixture on
# 127.0.0.1 are refused as not public, imported through the loopback seam, and refused for 11
# redirects, an HTML page and a Content-Length over the allowance. The metadata services point
# at names that do not resolve and identity checks are off, so nothing leaves the machine.
#   pdf_import_check.sh NORVEX_DEV NORVEX_PDF_FIXTURE
set -u
tool="$1"
fixture="$2"
unset NORVEX_PDF_WORKER NORVEX_PDFIUM_LIB
dir=$(mktemp -d)
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$dir"' EXIT
export NORVEX_DATA_DIR="$dir/data"
export NORVEX_DEV_SOURCES="$dir/routing.json"
mkdir -p "$NORVEX_DATA_DIR"
echo '{"pdf_import_verify_identity_enabled": false}' > "$NORVEX_DATA_DIR/user_settings.json"
python3 - "$NORVEX_DEV_SOURCES" <<'PY'
import json, sys
e = {"arxiv_site_domain": "arxiv.test", "arxiv_labs_host": "labs.arxiv.test",
     "arxiv_export_host": "export.arxiv.test", "arxiv_help_page": "https://info.arxiv.test/help/",
     "crossref_host": "api.crossref.test", "crossref_base": "https://api.crossref.test",
     "openalex_host": "api.openalex.test", "openalex_base": "https://api.openalex.test",
     "semantic_scholar_host": "api.s2.test", "semantic_scholar_base": "https://api.s2.test",
     "semantic_scholar_site": "https://www.s2.test", "doi_resolver": "https://doi.test/",
     "orcid_https_prefix": "https://orcid.test/", "orcid_http_prefix": "http://orcid.test/",
     "pdf_mirror_host": "mirror.test", "pdf_mirror_base": "https://mirror.test/arxiv-dataset/arxiv/"}
json.dump({"endpoints": e, "ca_pem": "", "connect_to": []}, open(sys.argv[1], "w"))
PY

fail() { echo "pdf_import_check: $*" >&2; exit 1; }
api() {
    out=$("$tool" api "$@") || fail "$1 $2 exited $?: $out"
    printf '%s' "$out"
}
refused() { "$tool" api "$@"; }
pick() { printf '%s' "$1" | python3 -c "import json,sys; a=json.load(sys.stdin); print(json.dumps($2))"; }
expect() { [ "$1" = "$2" ] || fail "$3: got $1, want $2"; }

"$fixture" "$dir/upload.pdf" "An Uploaded Paper" || fail "no fixture PDF"
printf '{"filename": "Upload.PDF", "file_b64": "%s"}' "$(base64 -w0 "$dir/upload.pdf")" > "$dir/upload.json"
r=$(api POST /api/papers/import/pdf "@$dir/upload.json")
id=$(pick "$r" 'a["source_id"]')
want_id="\"local:$(sha256sum "$dir/upload.pdf" | cut -c1-16)\""
expect "$id" "$want_id" "uploaded id"
expect "$(pick "$r" 'a["title"]')" '"An Uploaded Paper"' "uploaded title"
r=$(api GET /api/papers)
expect "$(pick "$r" '[(p["source_id"], p["title"], p["authors"], p["doi"]) for p in a["papers"]]')" \
    "[[$want_id, \"An Uploaded Paper\", [\"Ada Lovelace\", \"Alan Turing\"], \"10.5555/fixture.2021\"]]" "listed"
stored="$NORVEX_DATA_DIR/pdfs/local_$(sha256sum "$dir/upload.pdf" | cut -c1-16)v1.pdf"
cmp -s "$stored" "$dir/upload.pdf" || fail "stored PDF differs from the upload"

"$fixture" "$dir/second.pdf" "A Second Paper" || fail "no second fixture PDF"
printf '{"filename": "second.pdf", "file_b64": "%s"}' "$(base64 -w0 "$dir/second.pdf")" > "$dir/second.json"
expect "$(NORVEX_PDF_WORKER=/bin/false refused POST /api/papers/import/pdf "@$dir/second.json")" \
    '{"status":422,"detail":"Could not extract PDF metadata: the PDF worker failed with exit status 1"}' "failing worker"
expect "$(pick "$(api GET /api/papers)" 'len(a["papers"])')" 1 "papers after the failing worker"

"$fixture" serve "$dir/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.05; done
[ -s "$dir/port" ] || fail "the link fixture did not start"
base="http://127.0.0.1:$(cat "$dir/port")"

expect "$(refused POST /api/papers/import/pdf-url "{\"url\": \"$base/paper.pdf\"}")" \
    "{\"status\":422,\"detail\":\"URL host '127.0.0.1' resolves to a disallowed network range.\"}" "loopback link"

export NORVEX_DEV_LINKS_LOOPBACK_PUBLIC=1
r=$(api POST /api/papers/import/pdf-url "{\"url\": \"$base/hop/10\"}")
expect "$(pick "$r" 'a["title"]')" '"A Linked Paper"' "linked import after 10 redirects"
expect "$(pick "$(api GET /api/papers)" 'len(a["papers"])')" 2 "papers after the link import"
expect "$(refused POST /api/papers/import/pdf-url "{\"url\": \"$base/hop/11\"}")" \
    '{"status":502,"detail":"too many redirects"}' "11 redirects"
expect "$(refused POST /api/papers/import/pdf-url "{\"url\": \"$base/page.html\"}")" \
    "{\"status\":422,\"detail\":\"Unexpected Content-Type 'text/html'; expected PDF.\"}" "HTML page"
r=$(refused POST /api/papers/import/pdf-url "{\"url\": \"$base/big.pdf\"}")
case "$r" in
    '{"status":422,"detail":"File too large (3221225472 bytes; '*' byte allowance left)."}') ;;
    *) fail "oversized link: $r" ;;
esac
echo ok
