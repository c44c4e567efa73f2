# The owner: set a new name and ID, then list them as the handheld now has them.
demo_say "ownerset: a new owner name and user ID"
demo_sync ownerset --user "Charles Babbage" --id 1791
demo_sync ownerset --list
demo_run quillsim get "$DEMO_STORE_SHOWN" user.name
