# Appointments from a tab-separated file: start, end, alarm, description.
# The dates are free-form expressions; times without a zone are UTC, and the
# run uses UTC as its local zone so the times show as written. An empty end
# makes an untimed event; a line whose date does not parse is skipped.
demo_say "calpush: appointments from a tab-separated file"
printf '12/22/2026 2pm\t12/22/2026 3:30pm\t10m\tDentist\n' > appointments.txt
printf 'Dec 31, 2026 20:00\tDec 31, 2026 23:59\t1h\tNew Year party\n' >> appointments.txt
printf '1/4/2027\t\t\tBack to work\n' >> appointments.txt
printf 'someday\t\t\tNever\n' >> appointments.txt
echo "# four fields a line, separated by tabs: start, end, alarm, description"
echo "\$ cat appointments.txt"
cat appointments.txt
(TZ=UTC; export TZ; echo "\$ export TZ=UTC"; demo_sync calpush --read appointments.txt)
demo_dump DatebookDB
