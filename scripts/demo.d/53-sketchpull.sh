# The Note Pad notes of a real Palm OS 4.1 handheld: first listed, then
# their drawings written as pixmaps (named by title, or numbered).
demo_say "sketchpull: the Note Pad notes, listed"
demo_sync sketchpull --list
demo_say "sketchpull: the same notes' drawings as pixmaps (quiet)"
demo_sync sketchpull -q
for f in *_np.ppm Welcome*.ppm Shopping.ppm Alarm.ppm; do
    [ -e "$f" ] && printf '   %s: %s\n' "$f" "$(sed -n 2p "$f")"
done
