/*
 * ferry sync DIR [--user NAME] [--set-time] [--db NAME]... [--no-backup] [--no-view]:
 * one HotSync that keeps the handheld and the desktop's copy in DIR equal.
 * main.cpp includes the option table and hands the command over.
 */
#ifndef FERRY_SYNC_COMMAND_H
#define FERRY_SYNC_COMMAND_H

#include <popt.h>

#include <string>
#include <vector>

/* sync's own options, as an included table of ferry's. */
extern struct poptOption ferry_sync_options[];

/* Whether any of them was given (they apply to sync only). */
bool ferry_sync_options_given();

/* Checks the values of sync's options (the lengths of --db and --user
 * names), with a message on standard error for the first that is wrong. */
bool ferry_sync_check_options();

/* The options as parsed (ferry serve runs every sync with them). */
struct sync_options;
const sync_options &ferry_sync_parsed_options();

/* The whole command once the options are parsed: `args` are the words
 * after "sync". The exit status. */
int ferry_sync_command(const std::vector<std::string> &args);

#endif
