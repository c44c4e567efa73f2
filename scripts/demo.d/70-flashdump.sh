# The ROM tools, against a handheld of their own: a serial number token and
# a 64 KB ROM (the simulator's generated pattern, with empty stretches).
# Token and system information over the network; the ROM over a
# pseudo-terminal, since a handheld only answers the memory queries over a
# serial link (the network refusal is shown too).
FLASH_STORE=$DEMO_TMP/rom-store
"$BIN/quillsim" init "$FLASH_STORE" >/dev/null
cat >"$FLASH_STORE/device.json" <<'JSON'
{"rom_tokens": {"snum": "QS20261221AB"}, "memory": {"rom_size": 65536}}
JSON
demo_say "flashdump: the handheld's serial number token and system information"
(DEMO_STORE=$FLASH_STORE; demo_sync flashdump -t snum)
(DEMO_STORE=$FLASH_STORE; demo_sync flashdump -s)
demo_say "flashdump: the ROM is not read over the network"
(DEMO_STORE=$FLASH_STORE; demo_sync flashdump -q --rom)
if [ -x "$BIN/flashdump" ]; then
    demo_say "flashdump: the 64 KB ROM over a serial link (a pseudo-terminal)"
    "$BIN/quillsim" --store "$FLASH_STORE" --port "serial:$DEMO_TMP/quill" --wait 10 \
        >"$DEMO_TMP/quillsim.out" 2>"$DEMO_TMP/quillsim.err" &
    qs=$!
    n=0
    while [ ! -e "$DEMO_TMP/quill" ] && [ "$n" -lt 500 ]; do sleep 0.01; n=$((n + 1)); done
    echo "\$ flashdump --rom -p $DEMO_TMP/quill"
    "$BIN/flashdump" --rom -p "$DEMO_TMP/quill"
    echo "   [flashdump exited with status $?]"
    wait "$qs"
    "$BIN/quillsim" image "$FLASH_STORE" rom "$DEMO_TMP/rom.expected"
    if cmp -s quill-4.1.0.rom "$DEMO_TMP/rom.expected"; then
        echo "quill-4.1.0.rom is the handheld's ROM byte for byte: $(stat -c %s quill-4.1.0.rom) bytes," \
            "$(( $(stat -c %b quill-4.1.0.rom) * 512 )) of them allocated"
    else
        echo "quill-4.1.0.rom differs from the handheld's ROM"
    fi
    echo "the handheld's screen showed:"
    sed -n '1p;$p' "$FLASH_STORE/screen.txt" | sed 's/^/   /'
fi
