// Unique names of messages, body files and connections.
//
// A name is seven symbols (local year since 1900 modulo 60, month, day,
// hour, minute, second, process id modulo 60, from the 60-symbol alphabet
// "0-9A-Za-x"), then a per-second counter written "%.3d", and for the long
// form the process id written "%.5d". Both forms draw from one counter per
// process that restarts at 0 with each new second.
//
// The long form names every message and, with a two-letter suffix ("sb",
// "mb"), its temporary body files; the manager finds a killed child's files
// with is_body_file_of. The short form names a connection.
//
// Not thread-safe (each server process is single-threaded).
// Public header of the ICAP component; the updater links it too.
#ifndef ICAPSERVER_ICAP_UNIQUENAME_H
#define ICAPSERVER_ICAP_UNIQUENAME_H

#include <ctime>
#include <string>

namespace ICAP_Parser {

std::string get_unic_name();
std::string get_short_unic_name();

// The work of both functions for a given clock value and process id; it
// advances the same process-wide counter. Lets tests fix the clock.
std::string make_unic_name(time_t now, int pid, bool with_pid);

// True when `name` is, whole, a body file name ("sb" or "mb" after a long
// name) that process `pid` can have made: six time symbols (the sixth may be
// the leap-second "y"), the symbol of pid modulo 60, the counter as "%.3d"
// writes it (exactly three digits, or more without a leading zero), "%.5d"
// of the pid, then the suffix. The digits of counter and pid run together,
// so a name of another process can read the same (pid 12345 with counter
// 12343 and pid 312345 with counter 1234 both give "1234312345"); callers
// that must not touch a live process's files check those pids too.
bool is_body_file_of(const std::string& name, int pid);

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_UNIQUENAME_H
