# NetSync settings: show them, then point the handheld at a desktop by name,
# address and mask, with LANSync on.
demo_say "lanconf: the NetSync settings as the handheld has them"
demo_sync lanconf
demo_say "lanconf: LANSync on, for the desktop deskhost at 192.168.1.2/24"
demo_sync lanconf --enable --name deskhost --address 192.168.1.2 --mask 255.255.255.0
echo "netsync now: lan_sync $(demo_get netsync.lan_sync), $(demo_get netsync.host_name)" \
    "$(demo_get netsync.host_address)/$(demo_get netsync.subnet_mask)"
demo_say "lanconf: a bad address is refused before any HotSync"
"$BIN/lanconf" --address 192.168.1 -p net:127.0.0.1:1
echo "   [lanconf exited with status $?]"
