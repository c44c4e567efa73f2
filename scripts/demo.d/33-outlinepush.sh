# A text file becomes a Hi-Note note; its first line is the name as typed.
demo_say "outlinepush: a text file as a Hi-Note note"
printf 'Gears\nCards\nThe mill\n' > engine.txt
demo_sync outlinepush --category business engine.txt
demo_dump Hi-NoteDB
