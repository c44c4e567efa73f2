#!/bin/sh
# check-unit.sh BUILD: installs BUILD under a scratch prefix and runs
# ferry serve from the systemd user unit installed there, as systemd would
# run it: the unit's Environment= defaults, then the user's serve.conf, then
# its ExecStart with the variables put in; SIGTERM to the server alone
# (KillMode=mixed). With a network port set in serve.conf a quillsim
# handheld syncs, and the server stops with status 0; without serve.conf
# (the default, USB only) it starts and stops too. systemd-analyze, where
# there is one, checks the unit itself.
set -eu
build=$1
stage=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-unit.XXXXXX")
manifest=$build/install_manifest.txt
[ -f "$manifest" ] && cp "$manifest" "$stage.manifest"
server=
finish() {
    [ -n "$server" ] && kill -KILL "$server" 2>/dev/null || true
    if [ -f "$stage.manifest" ]; then mv "$stage.manifest" "$manifest"; else rm -f "$manifest"; fi
    rm -rf "$stage"
}
trap finish EXIT
fail() { echo "check-unit: $*" >&2; [ -f "$stage/serve.err" ] && cat "$stage/serve.err" >&2; exit 1; }

cmake --install "$build" --prefix "$stage" >/dev/null
unit=$stage/lib/systemd/user/tidewire-serve.service
[ -f "$unit" ] || fail "no unit at $unit"
if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir -m 700 "$stage/run"
    XDG_RUNTIME_DIR=$stage/run systemd-analyze verify --user --man=no "$unit" ||
        fail "systemd-analyze does not accept $unit"
fi

home=$stage/home
mkdir -p "$home"
# KEY=VALUE settings from the unit's Environment= lines (%h is the home
# folder), then from the EnvironmentFile, each value the rest of its line.
settings=$stage/settings
sed -n 's/^Environment=//p' "$unit" | sed 's/^"\(.*\)"$/\1/' | sed "s|%h|$home|g" >"$settings"
conf=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit" | sed "s|%h|$home|g")
[ -n "$conf" ] || fail "the unit reads no settings file"

# Runs the unit's ExecStart in the background; $server is its process.
start_unit() {
    # The last setting of a name wins.
    { cat "$settings"; [ -f "$conf" ] && cat "$conf"; } |
        awk '{ k = $0; sub(/=.*/, "", k); v[k] = substr($0, length(k) + 2) }
             END { for (k in v) print k "=" v[k] }' >"$stage/env"
    command="$(sed -n 's/^ExecStart=//p' "$unit") "
    while IFS= read -r line; do
        key=${line%%=*} value=${line#*=}
        # ${KEY} stays one word, $KEY is split at blanks: as systemd does.
        command=$(printf '%s\n' "$command" |
            sed -e 's|\${'"$key"'}|'"$value"'|g' -e 's|\$'"$key"' |'"$value"' |g')
    done <"$stage/env"
    set -f
    # shellcheck disable=SC2086
    HOME=$home $command >"$stage/serve.out" 2>"$stage/serve.err" &
    server=$!
    set +f
}
stop_unit() {
    kill -TERM "$server"
    status=0
    wait "$server" || status=$?
    server=
    [ "$status" -eq 0 ] || fail "the server ended with status $status"
}
wait_for() {
    i=0
    until grep -q -- "$1" "$2" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -lt 200 ] || fail "never saw '$1' in $2"
        sleep 0.05
    done
}

# The default: the desktop's data in ~/palm, USB only.
start_unit
sleep 1
kill -0 "$server" 2>/dev/null || fail "the server did not stay up with the unit's defaults"
stop_unit
[ -d "$home/palm" ] || fail "no $home/palm"

# A network port from serve.conf; one handheld syncs.
port=$((20000 + $$ % 30000))
export TIDEWIRE_WAKEUP_PORT=$((port + 1))
mkdir -p "$(dirname "$conf")"
printf 'TIDEWIRE_DIR=%s\nTIDEWIRE_SERVE_OPTIONS=-p net:127.0.0.1:%s\n' "$home/data" "$port" >"$conf"
start_unit
wait_for "listening on net:127.0.0.1:$port" "$stage/serve.err"
"$stage/bin/quillsim" init "$stage/handheld" --demo >/dev/null
"$stage/bin/quillsim" --store "$stage/handheld" --port "net:127.0.0.1:$port" \
    --wakeup-wait 50 2>"$stage/quillsim.err" || fail "the handheld's sync failed"
wait_for "result=ok" "$home/data/serve.log"
stop_unit
exit 0
