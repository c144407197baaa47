// MoxCheckResult: the result of scanning one object, as the engine client
// delivers it and the checking queue, the actions, the page macros, the
// notifier and the statistics pass it on: a flag word, the verdict and four
// lists of names in the order warning, infected, suspicious, cured. The
// record is copied whole wherever it goes.
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_MOXCHECKRESULT_H
#define ICAPSERVER_ENGINESERVICE_MOXCHECKRESULT_H

#include <cstdint>
#include <string>
#include <vector>

// Verdict codes. 4 (no action defined) and 9 pass like a clean object and
// are reported as "OK"; 1 and 3 are both reported as "INFECTED".
enum MoxScanRes : int32_t {
  MOX_RES_OK = 0,
  MOX_RES_INFECTED = 1,
  MOX_RES_CURED = 2,
  MOX_RES_NOT_CURED = 3,
  MOX_RES_NO_ACTION = 4,
  MOX_RES_WARNING = 5,
  MOX_RES_SUSPICION = 6,
  MOX_RES_PROTECTED = 7,
  MOX_RES_CORRUPTED = 8,
  MOX_RES_DELETED = 9,
  MOX_RES_ERROR = 10,
};

class MoxCheckResult {
 public:
  // A record that nobody fills reads as a failed scan (flag 0, verdict
  // ERROR), never as a clean object; the lists are empty.
  MoxCheckResult() : flag(0), verdict(MOX_RES_ERROR) {}

  // 1 when the engine reported an archive inside the object, else 0.
  uint32_t flag;
  MoxScanRes verdict;
  std::vector<std::string> warning_names;
  std::vector<std::string> infected_names;
  std::vector<std::string> suspicious_names;
  std::vector<std::string> cured_names;
};

#endif  // ICAPSERVER_ENGINESERVICE_MOXCHECKRESULT_H
