# The Veo Traveler's pictures: each is a database of its own on the
# handheld. List them, then convert them all into pixmaps in the current
# directory (a second run would write NAME_01.ppm beside them).
demo_say "travelcam: the Veo pictures on the handheld"
demo_sync travelcam --list
demo_say "travelcam: every picture into a pixmap, colour corrected"
demo_sync travelcam --colour
for f in *.ppm; do
    [ -e "$f" ] || continue
    printf '%s: %s, %s bytes\n' "$f" "$(sed -n 2p "$f")" "$(wc -c < "$f" | tr -d ' ')"
done
