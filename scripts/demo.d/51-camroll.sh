# The PalmPix camera's pictures live in one database, ArchImage: listed
# from the handheld, converted with a histogram stretch, and then read
# from the database file itself, no handheld needed.
demo_say "camroll: the PalmPix pictures on the handheld"
demo_sync camroll --list
demo_say "camroll: every picture into NAME_pp.ppm, stretched"
demo_sync camroll --stretch
demo_say "camroll: one picture from the database file to standard output"
echo "\$ camroll --name Gradient ArchImage.pdb > gradient.ppm"
"$BIN/camroll" --name Gradient "$DEMO_STORE/ArchImage.pdb" > gradient.ppm
for f in *_pp.ppm gradient.ppm; do
    [ -e "$f" ] || continue
    printf '%s: %s, %s bytes\n' "$f" "$(sed -n 2p "$f")" "$(wc -c < "$f" | tr -d ' ')"
done
