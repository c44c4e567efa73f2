# NetSync settings: show them, then point the handheld at a desktop by name,
# address and mask, with LANSync on.
demo_say "lanconf: the NetSync settings as the handheld has them"
demo_sync lanconf
demo_say "lanconf: LANSync on, for the desktop deskhost at 192.168.1.2/24"
demo_sync lanconf --enable --name deskhost --address 192.168.1.2 --mask 255.255.255.0
demo_run quillsim get "$DEMO_STORE_SHOWN" netsync.host_address
demo_say "lanconf: a bad address is refused before any HotSync"
demo_run lanconf --address 192.168.1 -p net:127.0.0.1:1
