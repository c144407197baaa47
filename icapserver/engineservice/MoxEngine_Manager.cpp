#include "icapserver/engineservice/MoxEngine_Manager.h"

#include <unistd.h>

namespace {

// The instance of this process; an inherited one carries another owner.
MoxEngine_Manager* current_instance = nullptr;
// Whether this process has announced itself to the daemon (Init).
bool manager_client = false;

}  // namespace

MoxEngine_Manager::MoxEngine_Manager(ManagerPolicy policy, int /*max_connections*/, const char* bases_path)
    : policy_(policy), owner_pid_(getpid()) {
  // An instance inherited from the parent is the parent's to release; the
  // child no longer counts it and announces itself anew.
  if (current_instance != nullptr && current_instance->owner_pid_ != getpid()) current_instance = nullptr;
  if (current_instance != nullptr) throw MoxEngineError(MOX_ERR_INSTANCE_EXISTS);
  if (policy != MOX_POLICY_LOCAL) throw MoxEngineError(MOX_ERR_POLICY);
  manager_client = false;
  current_instance = this;
  if (bases_path != nullptr) bases_path_ = bases_path;
}

MoxEngine_Manager::~MoxEngine_Manager() {
  if (current_instance == this) current_instance = nullptr;
}

void MoxEngine_Manager::Init() {
  if (manager_client) return;
  manager_client = true;
}

void MoxEngine_Manager::LoadBases(MoxBasesSet set) { LoadBases(nullptr, set); }

void MoxEngine_Manager::LoadBases(const char* path, MoxBasesSet /*set*/) {
  if (!manager_client) throw MoxEngineError(MOX_ERR_MANAGER_CLIENT, "Client manager was not inited");
  if (policy_ == MOX_POLICY_NETWORK) return;
  if (path != nullptr) bases_path_ = path;
  // No engine-manager daemon runs in this build, so the load request
  // cannot be delivered.
  throw MoxEngineError(MOX_ERR_NO_BASES, "System error");
}

const MoxBasesInfo& MoxEngine_Manager::GetBasesInfo() {
  if (policy_ == MOX_POLICY_NETWORK)
    throw MoxEngineError(MOX_ERR_NO_BASES, "bases were not loaded due to configuration");
  return info_;
}
