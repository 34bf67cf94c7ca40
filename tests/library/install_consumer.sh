#!/usr/bin/env bash
# Installs a build into a scratch prefix, as `cmake --install BUILD --prefix
# DIR` does for a user, and builds a small C program against it twice: once
# through find_package(sigindex) in a CMake project of its own, once with the
# flags `pkg-config --cflags --libs sigindex` gives. Each program creates an
# index, adds, searches, and checks that sigindex_version() is the header's
# version. Nothing is written outside the scratch folder and the build folder.
# Usage: install_consumer.sh BUILD_DIR C_COMPILER CMAKE
set -euo pipefail
build=$1 cc=$2 cmake=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/sigindex-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install_consumer: $*" >&2; exit 1; }
run_logged() {  # run_logged LOG COMMAND...: runs it, shows the log if it fails
  local log=$1; shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

run_logged "$work/install.log" "$cmake" --install "$build" --prefix "$prefix"
# Every file the install wrote lies under the prefix.
outside=$(grep -v "^$prefix/" "$build/install_manifest.txt" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

header=$prefix/include/sigindex/sigindex.h
[ -f "$header" ] || fail "no header at $header"
macro() { awk -v name="SIGINDEX_VERSION_$1" '$1 == "#define" && $2 == name { print $3 }' "$header"; }
major=$(macro MAJOR) minor=$(macro MINOR) patch=$(macro PATCH)
[ -n "$major" ] && [ -n "$minor" ] && [ -n "$patch" ] || fail "the header has no version macros"
version=$major.$minor.$patch

pc=$(find "$prefix" -name sigindex.pc -path '*/pkgconfig/*')
[ -n "$pc" ] || fail "no sigindex.pc installed"
lib=$(find "$prefix" -name "libsigindex.so.$major" | head -n 1)
[ -n "$lib" ] || fail "no libsigindex.so.$major installed"
libdir=$(dirname "$lib")

# The program links the SONAME (libsigindex.so.MAJOR) and runs with the
# prefix's library, not another one on the machine.
check_binary() {  # check_binary PROGRAM [ENV...]
  local program=$1; shift
  readelf -d "$program" | grep -q "NEEDED.*\[libsigindex\.so\.$major\]" ||
    fail "$program does not need libsigindex.so.$major"
  local resolved
  resolved=$(env "$@" ldd "$program" | awk '$1 == "libsigindex.so.'"$major"'" { print $3 }')
  [ "$(readlink -f "$resolved")" = "$(readlink -f "$lib")" ] ||
    fail "$program loads '$resolved', not $lib"
  mkdir -p "$work/run-$(basename "$program")"
  env "$@" "$program" "$work/run-$(basename "$program")" || fail "$program failed"
}

# 1. find_package, in a project of its own. The version it asks for must be
#    met by this one and refused for the next MAJOR.
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
configure() {  # configure DIR WANTED
  "$cmake" -S "$here/consumer" -B "$1" "${generator[@]}" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" -DSIGINDEX_WANTED="$2"
}
run_logged "$work/cmake.log" configure "$work/cmake" "$major.$minor"
grep -q "sigindex $version found in $prefix/" "$work/cmake.log" ||
  { cat "$work/cmake.log" >&2; fail "find_package did not find sigindex $version in the prefix"; }
run_logged "$work/cmake-build.log" "$cmake" --build "$work/cmake"
check_binary "$work/cmake/consumer"
if configure "$work/cmake-next" "$((major + 1)).0" >"$work/next.log" 2>&1; then
  fail "find_package(sigindex $((major + 1)).0) accepted version $version"
fi

# 2. pkg-config, with nothing but the .pc file's folder on its path.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
pc_version=$(pkg-config --modversion sigindex)
[ "$pc_version" = "$version" ] || fail "pkg-config says $pc_version, the header $version"
read -r -a flags <<<"$(pkg-config --cflags --libs sigindex)"
run_logged "$work/pc-build.log" "$cc" -std=c99 -Wall -Wextra -pedantic-errors -Werror \
  "$here/consumer/consumer.c" "${flags[@]}" -o "$work/pc-consumer"
check_binary "$work/pc-consumer" LD_LIBRARY_PATH="$libdir"

echo "install_consumer: find_package and pkg-config builds of sigindex $version run"
