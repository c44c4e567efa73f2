/*
 * ferry view DIR: writes the readable view of every user folder of DIR
 * (calendar.ics, todo.ics, contacts.vcf, memos/) from the desktop copies,
 * without a handheld.
 */
#ifndef FERRY_VIEW_COMMAND_H
#define FERRY_VIEW_COMMAND_H

#include <string>
#include <vector>

/* `args` are the words after "view". The exit status. */
int ferry_view_command(const std::vector<std::string> &args);

#endif
