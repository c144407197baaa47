/*
 * Maps a scan verdict to skip or deny for one client group and records the outcome on the object.
 * DoResult settles clean and deleted verdicts at once; for the others it takes the action from the
 * group's section and, on deny, builds the page, tries the notification and sets the status last.
 * DoBasesError goes through submit_error_action, which builds its page the same way but notifies
 * nobody. One Macros object serves both the pages and the notifier, and ExportPoll and Process
 * pass straight on to the notifier.
 */
#include "icapserver/scan/Actions.h"

#include <unistd.h>

#include "icapserver/scan/Macros.h"
#include "icapserver/scan/Notify.h"
#include "icapserver/scan/TextFile.h"
#include "icapserver/server/Error.h"
#include "icapserver/server/GroupParams.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ObjectStream.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

namespace {

const MoxLog::Mask LEVEL_TRACE = static_cast<MoxLog::Mask>(10);
const MoxLog::Mask LEVEL_DETAIL = static_cast<MoxLog::Mask>(11);

int Pid() { return static_cast<int>(getpid()); }

const MoxConfig::Config::section_icapserver_actions_s& ActionsOf(const std::string& group) {
  // Static, so that a reference into the list stays valid after the return. Without a Config the
  // lookup runs over this empty list.
  static const std::vector<MoxConfig::Config::section_icapserver_actions_s> none;
  return get_group_params(Config ? Config->icapserver_actions : none, group);
}

const MoxConfig::Config::section_icapserver_notify_s& NotifyOf(const std::string& group) {
  static const std::vector<MoxConfig::Config::section_icapserver_notify_s> none;
  return get_group_params(Config ? Config->icapserver_notify : none, group);
}

std::string ReadTemplate(const std::string& path) {
  std::string text;
  // Raising here lets Page treat an unreadable template and a failed macro replacement in one
  // handler.
  if (!ReadTextFile(path, &text)) throw Error(Error::RUNTIME, "Cannot open template file " + path);
  return text;
}

}  // namespace

// notify_ is built from macros_, so macros_ must stay declared before it in the class. The map
// needs an entry for each verdict that the switch in DoResult accepts.
Actions::Actions() : macros_(new Macros()), notify_(new Notify(macros_)) {
  template_names_[MOX_RES_INFECTED] = "object_infected";
  template_names_[MOX_RES_NOT_CURED] = "object_infected";
  template_names_[MOX_RES_CURED] = "object_cured";
  template_names_[MOX_RES_SUSPICION] = "object_suspicious";
  template_names_[MOX_RES_WARNING] = "object_warning";
  template_names_[MOX_RES_PROTECTED] = "object_protected";
  template_names_[MOX_RES_ERROR] = "object_error";
  template_names_[MOX_RES_CORRUPTED] = "object_corrupted";
}

Actions::~Actions() {
  if (LogOn(LEVEL_DETAIL)) Log->PutLog(true, LEVEL_DETAIL, "PROCESS pid = %d Actions::~Actions", Pid());
}

const char* Actions::access_str(int value) { return value == SKIP ? "SKIP" : value == DENY ? "DENY" : "UNKNOWN"; }

std::string Actions::Page(const std::string& folder, const std::string& name,
                          const boost::shared_ptr<ObjectStream>& object, const MoxCheckResult& result) {
  const std::string path = folder + "/" + name;
  if (LogOn(LEVEL_TRACE)) Log->PutLog(true, LEVEL_TRACE, "PROCESS pid = %d Actions::Do template_file=%s", Pid(), path.c_str());
  // Declared outside the try so that it can be returned after an error. When ReadTemplate raises,
  // the assignment never happens and the page stays empty.
  std::string page;
  try {
    page = ReadTemplate(path);
    macros_->Subst(object, result, DENY, page);
  } catch (const Error& error) {
    if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) %s", Pid(), error.what());
    if (LogOn(LEVEL_TRACE)) Log->PutLog(true, LEVEL_TRACE, "PROCESS pid = %d User reply is empty", Pid());
  }
  return page;
}

Actions::access Actions::DoResult(const boost::shared_ptr<ObjectStream>& object, const MoxCheckResult& result,
                                  const std::string& group) {
  const int verdict = result.verdict;
  // These verdicts return before setNoCache, so a clean body keeps whatever cacheability it had.
  if (verdict == MOX_RES_OK || verdict == MOX_RES_DELETED) {
    object->setAvStatus(AV_STATUS_PASSED, nullptr);
    return SKIP;
  }
  // Set before the action is known, so it holds for a skipped object as well as for a denied one.
  object->setNoCache();
  if (LogOn(LEVEL_TRACE))
    Log->PutLog(true, LEVEL_TRACE, "PROCESS pid = %d Actions::Do Looking for the action, ip=%s group=%s", Pid(),
                object->getIP().c_str(), group.c_str());
  const MoxConfig::Config::section_icapserver_actions_s& actions = ActionsOf(group);
  int action;
  switch (verdict) {
    case MOX_RES_INFECTED:
    case MOX_RES_NOT_CURED:
      action = actions.infectedaction;
      break;
    case MOX_RES_CURED:
      action = actions.curedaction;
      break;
    case MOX_RES_WARNING:
      action = actions.warningaction;
      break;
    case MOX_RES_SUSPICION:
      action = actions.suspiciousaction;
      break;
    case MOX_RES_PROTECTED:
      action = actions.protectedaction;
      break;
    case MOX_RES_CORRUPTED:
      action = actions.corruptedaction;
      break;
    case MOX_RES_ERROR:
      action = actions.erroraction;
      break;
    default:
      throw Error(Error::RUNTIME, std::string("Cannot found action for result ") + Macros::verdict_word(verdict));
  }
  // Only ACTION_SKIP lets the body through; any other configured value goes on to the deny path
  // below.
  if (action == MoxConfig::Config::ACTION_SKIP) {
    // A cured body is no longer the one that arrived, so it is reported as changed although the
    // return value is still SKIP.
    object->setAvStatus(verdict == MOX_RES_CURED ? AV_STATUS_CHANGED : AV_STATUS_PASSED, nullptr);
    return SKIP;
  }
  const MoxConfig::Config::section_icapserver_notify_s& notify = NotifyOf(group);
  // The constructor names a template for every verdict that gets past the switch, so operator[]
  // finds an entry here and does not insert an empty name.
  const std::string page = Page(notify.notifytemplatedir, template_names_[verdict], object, result);
  if (!notify.notifyscript.empty()) {
    // The block stands when the notification cannot be sent.
    try {
      notify_->Send(object, result, group, DENY);
    } catch (const Error& error) {
      if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) %s", Pid(), error.what());
    }
  } else if (LogOn(MoxLog::DEBUG)) {
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d No notify scipt found", Pid());
  }
  // Reached whether or not the page or the notification worked; a failed template read passes an
  // empty string, not a null pointer.
  object->setAvStatus(AV_STATUS_DELETED, page.c_str());
  return DENY;
}

Actions::access Actions::DoBasesError(const boost::shared_ptr<ObjectStream>& object, const std::string& group) {
  if (LogOn(LEVEL_TRACE))
    Log->PutLog(true, LEVEL_TRACE, "PROCESS pid = %d Actions::Do Looking for bases error action, ip=%s group=%s",
                Pid(), object->getIP().c_str(), group.c_str());
  return submit_error_action(BASES_ERROR, object, group);
}

Actions::access Actions::submit_error_action(error_type, const boost::shared_ptr<ObjectStream>& object,
                                             const std::string& group) {
  const MoxConfig::Config::section_icapserver_actions_s& actions = ActionsOf(group);
  object->setNoCache();
  if (actions.baseserroraction == MoxConfig::Config::ACTION_SKIP) {
    object->setAvStatus(AV_STATUS_PASSED, nullptr);
    return SKIP;
  }
  // No scan took place, but Page needs a result for the macros, so it gets a blank one whose
  // verdict is set to MOX_RES_OK. That verdict does not affect the outcome, which is still a deny.
  MoxCheckResult empty;
  empty.verdict = MOX_RES_OK;
  const std::string page = Page(NotifyOf(group).notifytemplatedir, "bases_error", object, empty);
  object->setAvStatus(AV_STATUS_DELETED, page.c_str());
  return DENY;
}

void Actions::ExportPoll(void* context, void (*callback)(void* context, struct pollfd entry)) {
  notify_->ExportPoll(context, callback);
}

void Actions::Process() { notify_->Process(); }

}  // namespace IcapServer
