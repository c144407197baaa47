// MoxCheckResult: the result of scanning one object, as the engine client
// delivers it and the checking queue, the actions, the page macros, the
// notifier and the statistics pass it on: a flag word, the verdict and four
// lists of names in the order warning, infected, suspicious, cured. The
// record is copied whole wherever it goes.
//
// Also here: the words that report lines print for a verdict and the list
// of names shown with each word, the split of a reply's name texts into
// lists, and the ordered tests that turn the engine's result flags into a
// verdict. Every path that cannot vouch for a scan ends in ERROR, never in
// a verdict that passes as clean.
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

struct CheckResultLocal;

class MoxCheckResult {
 public:
  // A record that nobody fills reads as a failed scan (flag 0, verdict
  // ERROR), never as a clean object; the lists are empty.
  MoxCheckResult() : flag(0), verdict(MOX_RES_ERROR) {}

  // Takes flag and verdict from a scan reply and splits its four texts into
  // the warning, infected, suspicious and cured names (MoxSplitNames); the
  // reply's size is not kept. With `free_texts` the texts are released
  // (comm_free) and the reply's pointers cleared.
  void Fill(CheckResultLocal& reply, bool free_texts);

  // 1 when the engine reported an archive inside the object, else 0.
  uint32_t flag;
  MoxScanRes verdict;
  std::vector<std::string> warning_names;
  std::vector<std::string> infected_names;
  std::vector<std::string> suspicious_names;
  std::vector<std::string> cured_names;
};

// The word of a verdict in report lines: "OK" (0, 4, 9), "INFECTED" (1, 3),
// "CURED", "WARNING", "SUSPICION", "PROTECTED", "CORRUPTED", and "ERROR"
// for 10 and for any value outside the table.
const char* MoxScanResWord(int32_t verdict);
// The names printed after the word: the infected names for 1 and 3, the
// cured names for 2, the warning names for 5, the suspicious names for 6;
// null for every other verdict.
const std::vector<std::string>* MoxScanResNames(const MoxCheckResult& result);

// Appends the names of a text that joins them with single blanks: every
// piece between blanks counts, empty ones included. A null text empties the
// list; a list left with one name shorter than two characters is emptied.
void MoxSplitNames(const char* text, std::vector<std::string>& names);

// Result flags of a scan, as the engine facade reports them.
enum MoxResultFlags : uint32_t {
  MOX_RF_DETECTED = 0x0004,
  MOX_RF_CURED = 0x0008,
  MOX_RF_CURED_PARTLY = 0x0010,  // cured, with fewer cured names than detected
  MOX_RF_NOT_CURED = 0x0020,
  MOX_RF_WARNING = 0x0040,
  MOX_RF_SUSPICIOUS = 0x0080,
  MOX_RF_PROTECTED = 0x0100,
  MOX_RF_CORRUPTED = 0x0200,
  MOX_RF_DELETED = 0x0400,
  MOX_RF_READ_ERROR = 0x0800,
  MOX_RF_NO_ACTION = 0x1000,   // no action was asked for the detection
  MOX_RF_UNRELIABLE = 0x2000,  // the scan ran short of resources
};

// The verdict of a scan's result flags, the first test that holds:
//   no flag: OK; NOT_CURED: NOT_CURED, or NO_ACTION when NO_ACTION is set
//   and nothing was detected; CURED: CURED; DETECTED or CURED_PARTLY:
//   INFECTED; WARNING; SUSPICIOUS: SUSPICION; UNRELIABLE: ERROR; CORRUPTED;
//   PROTECTED; DELETED; READ_ERROR: ERROR; any other flags: OK.
// A detected object never becomes NO_ACTION (which passes). `cure_refused`
// (the object was detected and its cure was refused because the backup
// copy failed) gives NOT_CURED whatever the flags.
MoxScanRes MoxVerdictFromFlags(uint32_t flags, bool cure_refused = false);

#endif  // ICAPSERVER_ENGINESERVICE_MOXCHECKRESULT_H
