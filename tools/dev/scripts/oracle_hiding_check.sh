#!/usr/bin/env bash
# Hides each test oracle in turn (a command, node with its packages, python3 with its modules,
# the published vectors) and runs a test that needs it with NORVEX_REQUIRE_ORACLES=1: the test
# must fail and name what is missing, never skip quietly. Then it runs the same test with the
# oracle in place, which must pass.
#   tools/dev/scripts/oracle_hiding_check.sh <build dir>
set -uo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
src=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A PATH of links to every executable on today's PATH except the named ones.
masked_path() {
    local dir="$work/bin-$1"
    shift
    mkdir -p "$dir"
    # One ln per PATH folder, not one per program: a process for each of a few thousand
    # programs took minutes on a busy machine. Without -f, ln keeps the link it made first, so
    # the earlier folder wins as it does on PATH.
    local IFS=:
    for d in $PATH; do
        [ -d "$d" ] || continue
        find "$d" -maxdepth 1 -mindepth 1 \( -type f -o -type l \) -executable -print0 |
            xargs -0 -r ln -s -t "$dir" 2>/dev/null
    done
    for h in "$@"; do rm -f "$dir/$h"; done
    echo "$dir"
}

# row <what> <expected text> <binary> <gtest filter> <env assignments...>
row() {
    local what=$1 expect=$2 binary=$build/$3 filter=$4
    shift 4
    local out
    out=$(env "$@" NORVEX_REQUIRE_ORACLES=1 "$binary" --gtest_filter="$filter" 2>&1)
    local rc=$?
    if [ $rc -ne 0 ] && grep -qF -- "$expect" <<<"$out" && grep -qF "NORVEX_REQUIRE_ORACLES=1" <<<"$out"; then
        echo "ok   $what hidden: $filter fails naming \"$expect\""
    else
        echo "FAIL $what hidden: $filter exit $rc, expected a failure naming \"$expect\"" >&2
        tail -20 <<<"$out" >&2
        failures=$((failures + 1))
    fi
    if ! NORVEX_REQUIRE_ORACLES=1 "$binary" --gtest_filter="$filter" >/dev/null 2>&1; then
        echo "FAIL $what present: $filter does not pass" >&2
        failures=$((failures + 1))
    fi
}

row b3sum "the b3sum command" base/crypto/base_crypto_test 'Blake3.AgreesWithB3sumAtChunkAndTreeEdges' \
    PATH="$(masked_path b3sum b3sum)"
row base32 "coreutils base32" p2p/node/p2p_node_test 'Tickets.TheBodyIsWhatCoreutilsBase32Writes' \
    PATH="$(masked_path base32 base32)"
row sqlite3 "the sqlite3 command" core/service/core_service_test 'RestoreTest.AnotherProcessHoldingTheDatabaseIsNamed' \
    PATH="$(masked_path sqlite3 sqlite3)"
row minisign "minisign" base/minisign/base_minisign_test 'MinisignTest.SignaturesTheToolMakesVerify' \
    PATH="$(masked_path minisign minisign)"
nodeless=$(masked_path node node nodejs)
row "node (document oracle)" "node" automerge/norvex_automerge_test 'ChangeChunk.OurCommitsDecodeInTheOracle' PATH="$nodeless"
row "node (share documents)" "node" share/model/share_model_test 'History.OurFilesLoadInTheReferenceImplementation' PATH="$nodeless"
row "node (citation renderer)" "node" core/export/core_export_test 'ExportWriters.CslJsonRendersWithCiteproc' PATH="$nodeless"
row "TeX Live with Biber" "the pdflatex command" core/export/core_export_test \
    'ExportWriters.BibtexTypesetsUnderBibtexAndBiber' PATH="$(masked_path tex pdflatex bibtex biber)"
pythonless=$(masked_path python python3 python3.11)
row "python3 with bibtexparser" "bibtexparser" core/export/core_export_test 'BibtexImport.AccentedBibliographyRoundTrip' \
    PATH="$pythonless"
row "python3 with markdown_it and yaml" "markdown_it" core/export/core_export_test \
    'ExportWriters.MarkdownReadsBackWithCommonMarkAndYaml' PATH="$pythonless"

# The vectors are found beside the source folder; a link to the sources from a folder without
# them hides only the vectors.
mkdir -p "$work/alone"
ln -s "$src" "$work/alone/main"
row "published vectors" "the published test vectors" base/crypto/base_crypto_test 'Blake3.*' \
    NORVEX_SOURCE_DIR="$work/alone/main"

# The TeX distribution's files live at fixed places; hiding them takes a mount namespace.
mkdir -p "$work/probe"
if [ "$(id -u)" = 0 ] && unshare -m sh -c "mount -t tmpfs none '$work/probe'" 2>/dev/null; then
    out=$(unshare -m sh -c "mount -t tmpfs none /usr/share/texlive && mount -t tmpfs none /usr/share/doc && \
        NORVEX_REQUIRE_ORACLES=1 '$build/core/export/core_export_test' --gtest_filter='BibtexReader.DistributedFiles'" 2>&1)
    rc=$?
    if [ $rc -ne 0 ] && grep -qF "texlive-base" <<<"$out"; then
        echo "ok   TeX files hidden: BibtexReader.DistributedFiles fails naming \"texlive-base\""
    else
        echo "FAIL TeX files hidden: exit $rc" >&2
        tail -20 <<<"$out" >&2
        failures=$((failures + 1))
    fi
else
    echo "skip TeX files: hiding them needs root and a mount namespace"
fi

[ $failures -eq 0 ] && echo "every hidden oracle failed its test by name" || exit 1
