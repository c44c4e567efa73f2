# The handheld's screen shots as pixmaps: raw screens of every depth, a
# picture with a header, and one spread over three records.
demo_say "glimpse: the screen shots in ScreenShotDB, one pixmap each"
demo_sync glimpse
for f in ScreenShot*.ppm; do
    [ -e "$f" ] && printf '   %s: %s\n' "$f" "$(sed -n 3p "$f")"
done
