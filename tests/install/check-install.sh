#!/bin/sh
# check-install.sh BUILD SOURCE PROGRAM...: installs BUILD into a scratch
# DESTDIR under the prefix /usr and checks that every program arrived with its
# manual page and bash completion, that the documents are there, and that
# the uninstall target takes it all away again.
set -eu
build=$1 source=$2
shift 2
stage=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-install.XXXXXX")
# cmake --install rewrites the build's install_manifest.txt: keep the one of
# a real install, so `make uninstall` still finds it.
manifest=$build/install_manifest.txt
[ -f "$manifest" ] && cp "$manifest" "$stage.manifest"
restore() {
    if [ -f "$stage.manifest" ]; then mv "$stage.manifest" "$manifest"; else rm -f "$manifest"; fi
    rm -rf "$stage"
}
trap restore EXIT
fail=0
missing() { echo "missing after install: $1" >&2; fail=1; }

DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
for p in "$@"; do
    [ -x "$stage/usr/bin/$p" ] || missing "usr/bin/$p"
    [ -f "$source/doc/man/$p.1" ] || { echo "no manual page doc/man/$p.1" >&2; fail=1; }
    [ -f "$stage/usr/share/man/man1/$p.1.gz" ] || missing "usr/share/man/man1/$p.1.gz"
    [ -f "$source/contrib/bash-completion/$p" ] || { echo "no completion contrib/bash-completion/$p" >&2; fail=1; }
    [ -f "$stage/usr/share/bash-completion/completions/$p" ] ||
        missing "usr/share/bash-completion/completions/$p"
done
for d in README.md LICENSE NOTICE; do
    [ -f "$stage/usr/share/doc/tidewire/$d" ] || missing "usr/share/doc/tidewire/$d"
done
if [ -f "$source/contrib/udev/60-tidewire.rules" ]; then
    [ -f "$stage/usr/lib/udev/rules.d/60-tidewire.rules" ] || missing "usr/lib/udev/rules.d/60-tidewire.rules"
fi
if [ -f "$source/contrib/systemd/tidewire-serve.service.in" ]; then
    unit=$stage/usr/lib/systemd/user/tidewire-serve.service
    if [ -f "$unit" ]; then
        grep -q '^ExecStart=/usr/bin/ferry serve ' "$unit" ||
            { echo "$unit does not start /usr/bin/ferry serve" >&2; fail=1; }
    else
        missing "usr/lib/systemd/user/tidewire-serve.service"
    fi
fi

# The manifest of this install drives the uninstall.
DESTDIR=$stage cmake -DMANIFEST="$build/install_manifest.txt" \
    -P "$source/cmake/uninstall.cmake" >/dev/null
left=$(find "$stage" -type f)
if [ -n "$left" ]; then
    echo "left after uninstall:" >&2
    echo "$left" >&2
    fail=1
fi
exit $fail
