// The entry of the updater program: options, usage and version texts, the
// handling of termination signals, the choice of the product record and the
// process exit code.
//
// Exit codes: 0 nothing to do, sites listed, -h, -v; 1 files changed (or a
// rollback done) and the post command succeeded or did not run; 10 a
// rejected option, no install information or product record, a pid file
// that cannot be written, a termination signal, or a failed operation; 11
// another updater runs; 12 a failed rollback; 30 the post command failed; 75
// a configuration, folder or privilege failure.
//
// Public header of the front end: tidewell.cpp calls TidewellMain.
#ifndef UPDATER_FRONTEND_COMMANDLINE_H
#define UPDATER_FRONTEND_COMMANDLINE_H

// The whole program; the process exit code. -h and -v end the process.
int TidewellMain(int argc, char** argv);

// Prints the usage text with `program` and ends the process with 0.
[[noreturn]] void PrintUsage(const char* program);
// Prints the version line and ends the process with 0.
[[noreturn]] void PrintVersion();

// SIGTERM and SIGINT: passes SIGTERM to a running external command and sets
// Terminating. The run then ends at the next point where the core asks
// whether to go on, removes the pid file and the temporary folder, runs no
// post command and ends with 10.
void OnTerminateSignal(int signal);

#endif  // UPDATER_FRONTEND_COMMANDLINE_H
