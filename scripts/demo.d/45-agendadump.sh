# The datebook listed live from the handheld. A real Palm OS handheld keeps
# it in DatebookDB and has no AppointmentDB, and so has the demo store:
# agendadump, which looks for AppointmentDB first, falls back to DatebookDB
# and shows the appointments calpush just added. Then the archived ones
# only, and the same listing from the database file itself, all of it.
demo_say "agendadump: the datebook, read from the handheld"
(TZ=UTC; export TZ; echo "\$ export TZ=UTC"; demo_sync agendadump -w)
demo_say "agendadump: archived appointments only (none on this handheld)"
(TZ=UTC; export TZ; echo "\$ export TZ=UTC"; demo_sync agendadump -w -A)
demo_say "agendadump: the same datebook from its database file, no handheld"
(TZ=UTC; export TZ; echo "\$ export TZ=UTC"; demo_run agendadump -w -f "$DEMO_STORE_SHOWN/DatebookDB.pdb")
