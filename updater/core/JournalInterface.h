// JournalInterface: the sink of journal events and final results.
//
// Events carry a result code or one of the event codes 44 to 59
// (updater/core/UpdateResult.h) and the file, folder or source they concern
// (or an empty STRING). The final result of an update, a retranslation or a
// rollback goes to its own Report...Result call, never to ReportEvent.
//
// Header-only: any updater library may include it without linking the core.
#ifndef UPDATER_CORE_JOURNALINTERFACE_H
#define UPDATER_CORE_JOURNALINTERFACE_H

#include "updater/helper/STRING.h"

class JournalInterface {
 public:
  virtual ~JournalInterface() {}
  virtual void ReportEvent(const int& code, const STRING& object) = 0;
  virtual void ReportRetranslationResult(const int& /*code*/) {}
  virtual void ReportUpdateResult(const int& /*code*/) {}
  virtual void ReportRollbackResult(const int& /*code*/) {}
};

#endif  // UPDATER_CORE_JOURNALINTERFACE_H
