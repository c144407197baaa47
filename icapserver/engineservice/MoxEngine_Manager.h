// MoxEngine_Manager: the engine client of one server process. It announces
// the process to the engine-manager daemon (Init), has the daemon load the
// anti-virus bases (LoadBases) and keeps the information of the last
// successful load (GetBasesInfo). Every failure is raised as MoxEngineError.
//
// One instance per process: a second one while the first lives is refused
// (code 1). An instance inherited through fork belongs to the parent; the
// child's first construction forgets it and becomes the current instance.
//
// This build carries the client's face without the engine service behind
// it: Init succeeds, and LoadBases, which has no daemon to ask, fails with
// code 4 "System error", so the server runs on without bases.
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_MOXENGINE_MANAGER_H
#define ICAPSERVER_ENGINESERVICE_MOXENGINE_MANAGER_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "icapserver/engineservice/MoxEngineError.h"

// Where the client scans: 0 through the local scan server only (the only
// policy of the bases-path constructor), 1 remote servers only, 3 both.
enum ManagerPolicy : int32_t {
  MOX_POLICY_LOCAL = 0,
  MOX_POLICY_NETWORK = 1,
  MOX_POLICY_LOCAL_NETWORK = 3,
};

// The information of the last successful load; empty name and zeros before.
struct MoxBasesInfo {
  std::string name;
  uint32_t virus_count = 0;
  uint32_t record_count = 0;
  uint16_t year = 0;
  uint16_t day = 0;
  uint16_t month = 0;
};

class MoxEngine_Manager {
 public:
  // Policy, maximum connections per messaging binding (0: no limit), the
  // bases folder. Code 1 while another instance of this process lives,
  // code 17 for a policy other than 0.
  MoxEngine_Manager(ManagerPolicy policy, int max_connections, const char* bases_path);
  ~MoxEngine_Manager();
  MoxEngine_Manager(const MoxEngine_Manager&) = delete;
  MoxEngine_Manager& operator=(const MoxEngine_Manager&) = delete;

  // Connects the process to the engine-manager daemon, once per process.
  void Init();
  // Loads the bases of the set from the recorded bases folder, or from
  // `path` when it is given (it then replaces the recorded folder).
  // Code 2 "Client manager was not inited" before Init; code 4 "System
  // error" when the daemon cannot be asked; otherwise the daemon's code and
  // text.
  void LoadBases(MoxBasesSet set);
  void LoadBases(const char* path, MoxBasesSet set);
  // The information of the last successful load. Code 4 "bases were not
  // loaded due to configuration" under a policy without a local engine.
  const MoxBasesInfo& GetBasesInfo();

  const std::string& BasesPath() const { return bases_path_; }

 private:
  MoxBasesInfo info_;
  std::string bases_path_;
  int32_t policy_;
  pid_t owner_pid_;
};

#endif  // ICAPSERVER_ENGINESERVICE_MOXENGINE_MANAGER_H
