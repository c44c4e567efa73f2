# A text file becomes a memo in the Business category, titled by its name.
demo_say "jotpush: a text file as a memo in Business"
printf 'Call the printer about the new letterhead.\nBring samples.\n' > errands.txt
echo "\$ cat errands.txt"
cat errands.txt
demo_sync jotpush --category Business --title errands.txt
demo_dump MemoDB
