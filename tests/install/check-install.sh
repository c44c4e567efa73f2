#!/bin/sh
# check-install.sh BUILD SOURCE PROGRAM...: installs BUILD into a scratch
# DESTDIR under the prefix /usr/local (as `make install` does) and checks
# that every program arrived with its manual page and bash completion and
# that the documents are there; then builds the package (whose files are
# under /usr) and checks that the uninstall target still removes what the
# install wrote, and only that: the package's own list of files is kept
# apart from the install's.
set -eu
build=$1 source=$2
shift 2
prefix=/usr/local
stage=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-install.XXXXXX")
# cmake --install rewrites the build's install_manifest.txt, and cpack its
# install_manifest_tidewire.txt: keep those of a real install and package,
# so `make uninstall` still finds the right one.
keep() { [ -f "$build/$1" ] && cp "$build/$1" "$stage.$1" || true; }
put_back() {
    if [ -f "$stage.$1" ]; then mv "$stage.$1" "$build/$1"; else rm -f "$build/$1"; fi
}
keep install_manifest.txt
keep install_manifest_tidewire.txt
restore() {
    put_back install_manifest.txt
    put_back install_manifest_tidewire.txt
    rm -rf "$stage" "$stage.package"
}
trap restore EXIT
fail=0
missing() { echo "missing after install: $1" >&2; fail=1; }

DESTDIR=$stage/root cmake --install "$build" --prefix $prefix >/dev/null
root=$stage/root$prefix
for p in "$@"; do
    [ -x "$root/bin/$p" ] || missing "bin/$p"
    [ -f "$source/doc/man/$p.1" ] || { echo "no manual page doc/man/$p.1" >&2; fail=1; }
    [ -f "$root/share/man/man1/$p.1.gz" ] || missing "share/man/man1/$p.1.gz"
    [ -f "$source/contrib/bash-completion/$p" ] || { echo "no completion contrib/bash-completion/$p" >&2; fail=1; }
    [ -f "$root/share/bash-completion/completions/$p" ] ||
        missing "share/bash-completion/completions/$p"
done
for d in README.md LICENSE NOTICE; do
    [ -f "$root/share/doc/tidewire/$d" ] || missing "share/doc/tidewire/$d"
done
if [ -f "$source/contrib/udev/60-tidewire.rules" ]; then
    [ -f "$root/lib/udev/rules.d/60-tidewire.rules" ] || missing "lib/udev/rules.d/60-tidewire.rules"
fi
if [ -f "$source/contrib/systemd/tidewire-serve.service.in" ]; then
    unit=$root/lib/systemd/user/tidewire-serve.service
    if [ -f "$unit" ]; then
        grep -q "^ExecStart=$prefix/bin/ferry serve " "$unit" ||
            { echo "$unit does not start $prefix/bin/ferry serve" >&2; fail=1; }
    else
        missing "lib/systemd/user/tidewire-serve.service"
    fi
fi

# The package, built after the install: its files are under /usr. A file
# where the package puts one must survive the uninstall of the install.
(cd "$build" && cpack -G DEB -D CPACK_OUTPUT_FILE_PREFIX="$stage.package" \
    -B "$stage.package" >/dev/null) || { echo "cpack failed" >&2; exit 1; }
mkdir -p "$stage/root/usr/bin"
echo "not tidewire's" > "$stage/root/usr/bin/$1"

# What `make uninstall DESTDIR=...` runs: the last install's manifest.
DESTDIR=$stage/root cmake --build "$build" --target uninstall >/dev/null
left=$(find "$stage/root" -type f ! -path "$stage/root/usr/bin/$1")
if [ -n "$left" ]; then
    echo "left after uninstall:" >&2
    echo "$left" >&2
    fail=1
fi
if [ ! -f "$stage/root/usr/bin/$1" ]; then
    echo "the uninstall removed usr/bin/$1, which the install never wrote" >&2
    fail=1
fi
exit $fail
