# The resident server: ferry serve answers every press of the HotSync
# button on its ports. Here it listens on a loopback network port; the demo
# handheld syncs with it twice (two presses), then the server is stopped
# with SIGTERM and its log shows one line per sync.
if [ -x "$BIN/ferry" ]; then
    demo_say "ferry serve: a resident HotSync server on a network port"
    port=$(demo_port)
    echo "\$ ferry serve desktop -p net:127.0.0.1:$port --no-backup &"
    "$BIN/ferry" serve "$DEMO_TMP/desktop" -p "net:127.0.0.1:$port" --no-backup \
        2>"$DEMO_TMP/serve.err" &
    serve_pid=$!
    n=0
    while ! grep -q ":$(printf '%04X' "$port") " /proc/net/tcp 2>/dev/null && [ $n -lt 100 ]; do
        sleep 0.05
        n=$((n + 1))
    done
    for press in 1 2; do
        echo "\$ quillsim --store store --port net:127.0.0.1:$port   (press $press)"
        "$BIN/quillsim" --store "$DEMO_STORE" --port "net:127.0.0.1:$port" --wait 10 \
            --wakeup-wait 50 >/dev/null 2>&1 || echo "   [the handheld's sync did not complete]"
    done
    kill -TERM "$serve_pid"
    wait "$serve_pid" || echo "   [ferry serve exited with status $?]"
    echo "\$ cat desktop/serve.log"
    sed "s/^[^ ]* [^ ]* //" "$DEMO_TMP/desktop/serve.log" 2>/dev/null
fi
