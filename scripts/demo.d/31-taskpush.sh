# One ToDo item from options, then one item per line of a file.
demo_say "taskpush: one ToDo item with a due date and a note"
demo_sync taskpush --description "Renew the passport" --priority 2 --due 01/15/2027 \
    --note "Photos are in the desk drawer"
demo_say "taskfeed: one ToDo item per line of a file"
printf 'Water the plants\nReturn library books\n' > todo.txt
echo "\$ cat todo.txt"
cat todo.txt
demo_sync taskfeed --filename todo.txt
demo_dump ToDoDB
