// External commands of the updater (the post-update and post-retranslation
// commands, the new-bases test): the command text is written into a fresh
// script file in the temporary base folder and run by "/bin/sh" as a child
// process that the updater waits for.
//
// Public header of the front end.
#ifndef UPDATER_FRONTEND_EXTERNALCOMMAND_H
#define UPDATER_FRONTEND_EXTERNALCOMMAND_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// The process id of the command that runs now; -1 when none. Read by the
// termination signal handler.
extern volatile pid_t ChildPid;

// Creates a new script file "<base>/kd<pid hex><rand hex>.tmp" in the
// temporary base folder, readable and writable by the owner only, through
// the descriptor of the folder that was checked; its name is left in `name`
// (at most `size` bytes with the NUL), with <base> the folder's text as it
// was reached (absolute, without links). The open descriptor, or -1 when
// the base folder cannot be used (as well when another account can change
// it or a folder on the way: CheckTempBase) or no name fits.
int CreateTempScript(char* name, size_t size);

// Runs `command` through a script and "/bin/sh" and waits for it; the
// shell opens the script through the descriptor it was written with, which
// it gets as descriptor 9 ("/dev/fd/9", or "/proc/self/fd/9" where /dev/fd is
// missing; by its name only where neither is there). The script closes
// descriptor 9 before the command's first line runs ("exec 9<&- ;" ahead of
// the command text, on the same line), so the command and what it starts
// hold no descriptor of the script. Standard input is /dev/null; so are
// standard output and error unless the output mode is normal. 0 when the
// command ran to its end, with the raw wait status in `*status`; -1 when no
// script could be made, the command could not be started, the shell
// reported 127 (nothing to run) or a signal ended it. `verbose` adds the
// "Executing command" and abnormal-end lines.
int ExecuteCommand(const std::string& command, int* status, bool verbose);

// Runs the program at `arguments[0]` with `arguments` as its argument
// vector, no shell in between, and waits for it; input, output and the
// result as for ExecuteCommand. A program that cannot be started gives -1
// with the child's wait status (exit status 1) stored; an exit status of 127
// gives -1 too.
int ExecuteProgram(const std::vector<std::string>& arguments, int* status);

// Sends SIGTERM to the running command, when there is one.
void KillChild();

#endif  // UPDATER_FRONTEND_EXTERNALCOMMAND_H
