# Two-way sync: the first sync copies the handheld's own databases to the
# desktop's folder; then a memo is written on the handheld (quillsim edit
# makes the change the handheld's Memo Pad would) and another on the
# desktop's copy, and the next sync, a fast one, carries each to the other
# side. A third sync finds nothing to do.
demo_say "ferry sync: the first two-way sync, into the folder desktop/"
demo_sync ferry sync "$DEMO_TMP/desktop" --no-backup
ls "$DEMO_TMP/desktop"
demo_say "A memo written on the handheld, another on the desktop"
demo_run quillsim edit "$DEMO_STORE" MemoDB add "Written on the handheld"
DEMO_USER_DIR=$(ls -d "$DEMO_TMP"/desktop/*/ | head -1)
if [ -d "${DEMO_USER_DIR}memos" ]; then
    mkdir -p "${DEMO_USER_DIR}memos/Unfiled"
    printf 'Written on the desktop\nin an editor\n' > "${DEMO_USER_DIR}memos/Unfiled/Written on the desktop.txt"
    echo "(a new file in ${DEMO_USER_DIR#$DEMO_TMP/}memos/Unfiled/)"
fi
demo_say "ferry sync: each change goes to the other side"
demo_sync ferry sync "$DEMO_TMP/desktop" --no-backup
demo_dump MemoDB
demo_say "ferry sync: nothing changed, nothing is written"
demo_sync ferry sync "$DEMO_TMP/desktop" --no-backup
