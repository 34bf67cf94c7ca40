#!/usr/bin/env bash
# Checks a Debian package of sigindex with dpkg-deb: its control fields, that
# it holds the library, header, CMake and pkg-config files, command, manual
# page, completion and Python package, that every shared library one of its
# programs needs is inside it or comes from a package its Depends names, and
# that what it holds works where it is unpacked (nothing is installed).
# Given a build folder instead of a .deb, makes the package there first with
# cpack (into a scratch folder).
# Usage: check_deb.sh DEB|BUILD_DIR LIBDIR PYTHON_DIR|-   (folders relative to /usr)
set -euo pipefail
target=$1 libdir=$2 pydir=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/sigindex-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "check_deb: $*" >&2; exit 1; }

if [ -d "$target" ]; then
  "${CPACK:-cpack}" -G DEB --config "$target/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  deb=$(find "$work/out" -maxdepth 1 -name '*.deb')
  [ "$(wc -l <<<"$deb")" -eq 1 ] && [ -n "$deb" ] || fail "cpack made no single .deb: $deb"
else
  deb=$target
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = sigindex ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/contents"
required=(
  /usr/bin/sigindex
  /usr/include/sigindex/sigindex.h
  "/usr/$libdir/libsigindex.so"
  "/usr/$libdir/cmake/sigindex/sigindexConfig.cmake"
  "/usr/$libdir/cmake/sigindex/sigindexConfigVersion.cmake"
  "/usr/$libdir/cmake/sigindex/sigindexTargets.cmake"
  "/usr/$libdir/pkgconfig/sigindex.pc"
  /usr/share/man/man1/sigindex.1
  /usr/share/bash-completion/completions/sigindex
)
[ "$pydir" = - ] || required+=("/usr/$pydir/sigindex/__init__.py")
for path in "${required[@]}"; do
  grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done
[ "$pydir" = - ] || grep -q "^/usr/$pydir/sigindex/_sigindex\..*so$" "$work/contents" ||
  fail "the package lacks the compiled module in /usr/$pydir/sigindex"

dpkg-deb -x "$deb" "$work/root"
root=$work/root
version=$("$root/usr/bin/sigindex" --version | awk '{ print $2 }')
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the command says $version"
major=${version%%.*}
[ -e "$root/usr/$libdir/libsigindex.so.$major" ] || fail "no libsigindex.so.$major"

# Depends: every library a packaged program or library needs, unless the
# package holds it, comes from a package that Depends names.
depends=$(field Depends)
depended=$(tr ',|' '\n\n' <<<"$depends" | awk 'NF { print $1 }' | sort -u)
held=$(find "$root" -name '*.so*' -printf '%f\n')
while IFS= read -r elf; do
  for soname in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    grep -qxF "$soname" <<<"$held" && continue
    owners=$({ dpkg -S "*/$soname" 2>/dev/null || true; } | cut -d: -f1 | tr ', ' '\n\n' | sed '/^$/d' | sort -u)
    [ -n "$owners" ] || fail "no Debian package holds $soname (needed by ${elf#"$root"})"
    grep -qxF -f <(printf '%s\n' "$owners") <<<"$depended" ||
      fail "${elf#"$root"} needs $soname (from $(tr '\n' ' ' <<<"$owners")), which Depends lacks: $depends"
  done
done < <(find "$root" -type f -exec sh -c 'head -c 4 "$1" | grep -q "ELF"' _ {} \; -print)
[ "$pydir" = - ] || grep -qx python3 <<<"$depended" || fail "Depends lacks python3: $depends"

# The shlibs file, so that packages linked with libsigindex.so.MAJOR depend on this one.
dpkg-deb -e "$deb" "$work/control"
grep -q "^libsigindex $major sigindex" "$work/control/shlibs" 2>/dev/null ||
  fail "no shlibs line for libsigindex $major"

# Unpacked where it lies: the .pc file finds its own folders, the package imports.
read -r cflags < <(PKG_CONFIG_PATH="$root/usr/$libdir/pkgconfig" pkg-config --cflags sigindex)
[ "$(readlink -f "${cflags#-I}")" = "$(readlink -f "$root/usr/include")" ] ||
  fail "the packaged sigindex.pc gives '$cflags'"
if [ "$pydir" != - ]; then
  PYTHONPATH="$root/usr/$pydir" python3 -c 'import sigindex, sys; assert sigindex.__file__.startswith(sys.argv[1]), sigindex.__file__' "$root" ||
    fail "the packaged Python package does not import"
fi
echo "check_deb: $(basename "$deb"): $(wc -l <"$work/contents") paths; Depends: $depends"
