# The datebook listed live from the handheld. A real Palm OS handheld keeps
# it in DatebookDB and has no AppointmentDB; the simulator's demo store has
# both, so its AppointmentDB copy is taken away first and agendadump falls
# back to DatebookDB, showing the appointments calpush just added. Then the
# archived ones only, and the same listing from the database file itself.
rm -f "$DEMO_STORE/AppointmentDB.pdb"
demo_say "agendadump: the datebook, read from the handheld"
(TZ=UTC; export TZ; demo_sync agendadump -w)
demo_say "agendadump: archived appointments only (none on this handheld)"
(TZ=UTC; export TZ; demo_sync agendadump -w -A)
demo_say "agendadump: the same datebook from its database file, no handheld"
echo "\$ agendadump -w -f DatebookDB.pdb"
(TZ=UTC; export TZ; "$BIN/agendadump" -w -f "$DEMO_STORE/DatebookDB.pdb" | tail -n 5)
