# Whole databases: the handheld's list, a backup into a directory (the
# second run copies only what changed), then a restore of that backup onto
# an empty handheld and a listing of what it now holds.
demo_say "ferry: the databases on the handheld"
demo_sync ferry list --long
demo_say "ferry: a backup of every RAM database"
demo_sync ferry backup "$DEMO_TMP/backup"
ls "$DEMO_TMP/backup"
demo_say "ferry: the same backup again; nothing changed, nothing is read"
demo_sync ferry backup "$DEMO_TMP/backup"
demo_say "ferry: the backup restored onto an empty handheld"
saved_store=$DEMO_STORE
DEMO_STORE=$DEMO_TMP/empty
"$BIN/quillsim" init "$DEMO_STORE" > /dev/null
demo_sync ferry restore "$DEMO_TMP/backup"
demo_sync ferry list
DEMO_STORE=$saved_store
