# One expense entry, chosen by type and payment names in any case.
demo_say "costpush: a taxi ride paid in cash"
demo_sync costpush --category business --etype taxi --ptype cash --amount 18.40 \
    --vendor "Night Cabs" --city London --note "From the station"
demo_dump ExpenseDB
