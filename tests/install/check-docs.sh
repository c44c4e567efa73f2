#!/bin/sh
# check-docs.sh SOURCE BIN PROGRAM: the program's manual page names every
# long option its --help lists, and its bash completion loads and offers
# them (quillsim's completion offers each subcommand's options only after
# the subcommand, and sysprobe has no options).
set -u
source=$1 bin=$2 p=$3
page=$source/doc/man/$p.1
comp=$source/contrib/bash-completion/$p
fail=0
[ -f "$page" ] || { echo "no manual page doc/man/$p.1" >&2; exit 1; }
[ -f "$comp" ] || { echo "no completion contrib/bash-completion/$p" >&2; exit 1; }

# sysprobe takes its one argument as the port: it has no --help to ask.
opts=""
[ "$p" = sysprobe ] || opts=$("$bin/$p" --help </dev/null 2>/dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u)
for o in $opts; do
    roff=$(printf '%s' "$o" | sed 's/-/\\\\-/g')
    grep -q -- "$roff" "$page" || { echo "$p.1 does not mention $o" >&2; fail=1; }
done

bash -n "$comp" || { echo "$comp does not parse" >&2; exit 1; }
case $p in quillsim | sysprobe) exit $fail ;; esac
offered=$(bash -c '
    . "$1"
    COMP_WORDS=("$2" --); COMP_CWORD=1; COMP_LINE="$2 --"; COMP_POINT=${#COMP_LINE}
    f=$(complete -p "$2" | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    "$f"
    printf "%s\n" "${COMPREPLY[@]}"' sh "$comp" "$p")
for o in $opts; do
    printf '%s\n' "$offered" | grep -qx -- "$o" || { echo "the completion of $p does not offer $o" >&2; fail=1; }
done
exit $fail
