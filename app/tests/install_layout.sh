#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what lands in bin/: the window as
# norvex-app beside its PDF worker and PDF library, and nothing under the companions' names,
# which a package ships beside the window and the shim and the MCP clients start.
#   install_layout.sh <build dir> <work dir>
set -euo pipefail
build="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.out" 2>&1 ||
  { cat "$work/install.out" >&2; echo "install_layout: cmake --install failed" >&2; exit 1; }
bin="$work/prefix/bin"
status=0
[ -x "$bin/norvex-app" ] && [ -f "$bin/norvex-app" ] || { echo "install_layout: no executable bin/norvex-app" >&2; status=1; }
[ -x "$bin/norvex-cli" ] || { echo "install_layout: no bin/norvex-cli beside it" >&2; status=1; }
[ -f "$bin/pdfium/libpdfium.so" ] || { echo "install_layout: no bin/pdfium/libpdfium.so" >&2; status=1; }
for companion in norvex norvex-mcp; do
  if [ -e "$bin/$companion" ] || [ -L "$bin/$companion" ]; then
    echo "install_layout: something was installed at bin/$companion" >&2
    status=1
  fi
done
if [ "$status" = 0 ]; then
  echo "install_layout: bin/norvex-app installed, nothing at bin/norvex or bin/norvex-mcp"
  # The installed copy is as large as the application itself; only a failure needs it kept.
  rm -rf "$work/prefix"
fi
exit "$status"
