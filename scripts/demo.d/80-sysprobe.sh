# The debug console: quillsim as a handheld in its debugging mode, listening
# for the console on a loopback port (as an emulator's console socket does).
# It greets the console with a message; the console taps the Applications
# button, asks for the number of databases and the first one's name, and
# quits. The lines are typed a moment apart, as a user would type them.
if [ -x "$BIN/sysprobe" ]; then
    demo_say "sysprobe: the debug console against a handheld in console mode"
    port=$(demo_port)
    "$BIN/quillsim" --debug --store "$DEMO_STORE" --port "serial:net:127.0.0.1:$port" \
        --wait 10 --console-message "Console ready" \
        >"$DEMO_TMP/quillsim.out" 2>"$DEMO_TMP/quillsim.err" &
    qs=$!
    echo "\$ sysprobe serial:net:127.0.0.1:$port"
    (sleep 0.5; for line in apps numdb dbinfo quit; do echo "$line"; sleep 0.3; done) |
        "$BIN/sysprobe" "serial:net:127.0.0.1:$port"
    echo "   [sysprobe exited with status $?]"
    wait "$qs"
    echo "What the handheld saw (console.log in its store):"
    sed 's/^/   /' "$DEMO_STORE/console.log"
else
    echo "   (sysprobe is not built yet; skipped)"
fi
