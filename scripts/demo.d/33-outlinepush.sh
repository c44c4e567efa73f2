# A text file becomes a Hi-Note note; its first line is the name as typed.
# This sync goes over a pseudo-terminal, as over a serial cradle.
demo_say "outlinepush: a text file as a Hi-Note note, over a serial line (a pseudo-terminal)"
printf 'Gears\nCards\nThe mill\n' > engine.txt
echo "\$ cat engine.txt"
cat engine.txt
demo_sync_serial outlinepush --category business engine.txt
demo_dump Hi-NoteDB
