// The program entry of vantord: the command line, the install information,
// the configuration loader with its checks, and the restart loop.
//
//   vantord [-h] [-v] [-c file]
//
// As process 1 of a pid namespace the program first forks: the first
// process stays as the namespace's init and the server goes on in its
// child (NamespaceInit.h).
//
// Each turn of the restart loop loads and checks the configuration, makes
// the report log, changes group and user (preparing the pid file for that
// user first), checks the core folder, starts the engine service once per
// process life, and runs a fresh IcapServer::Process until it returns. The
// loop turns again after SIGHUP and ends after SIGTERM or a fatal error; the
// program then exits with the status of the last reported error: 0, 30
// (run-time failure), 65 (configuration), 66 (group or filter pattern).
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_ENTRY_H
#define ICAPSERVER_SERVER_ENTRY_H

#include <boost/shared_ptr.hpp>
#include <ostream>
#include <string>

#include "icapserver/config/AppSetup.h"
#include "icapserver/server/IcapConfig.h"

namespace IcapServer {

// Exit statuses of the program.
enum ExitCode : int {
  EXIT_OK = 0,
  EXIT_RUNTIME = 30,
  EXIT_CONFIG = 65,
  EXIT_PATTERN = 66,
};

// The install-information file.
extern const std::string kAppSetupPath;

// The product's record of the install information, or empty (the reason
// written to standard error when the file cannot be read).
boost::shared_ptr<MoxConfig::AppSetup> LoadSetup();

// Loads the configuration at `path` into `config` (emptied first) and checks
// it. 0 when accepted; else 30 or 65 with the reason on `message`.
int LoadConfig(const std::string& path, boost::shared_ptr<IcapConfig_I>& config, std::ostream& message);

// Removes the empty texts of one filter record's pattern lists.
void drop_empty_patterns(MoxConfig::Config::section_icapserver_filter_s& section);

// Reports a fatal condition (report log at level 0, and standard error
// while the process has a terminal) and ends the restart loop with `code`.
void stop_with_message(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The status that the program returns.
int ExitStatus();

// main.
int vantord_main(int argc, char** argv);

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_ENTRY_H
