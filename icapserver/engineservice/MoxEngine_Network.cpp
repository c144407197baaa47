/*
 * Forwards the engine interface to one process-wide MoxNetworkScan, and enters asynchronous scans
 * in the engine client's pending table before a request goes out.
 */
#include "icapserver/engineservice/MoxEngine_Network.h"

#include "icapserver/engineservice/MoxEngineError.h"

namespace {

MoxNetworkScan* network_scan = nullptr;
int network_instances = 0;

}  // namespace

MoxEngine_Network::MoxEngine_Network(MoxServers& servers, MoxIoParams* params) {
  if (network_instances != 0) throw MoxEngineError(MOX_ERR_NETWORK_EXISTS);
  // Built before the old pointer and the count are touched, so a constructor that throws, as on an
  // empty server list, leaves both as they were.
  MoxNetworkScan* scan = new MoxNetworkScan(servers, params);
  delete network_scan;
  network_scan = scan;
  network_scan->SetScanCallback(&network_checkfile_callback);
  ++network_instances;
}

MoxEngine_Network::~MoxEngine_Network() {
  delete network_scan;
  network_scan = nullptr;
  --network_instances;
}

void MoxEngine_Network::Init() { network_scan->Init(); }

void MoxEngine_Network::ScanFile(const char* path, int id, unsigned long flags) {
  if (!MoxPendingScanEnter(id, path)) return;
  try {
    network_scan->ScanFile(path, id, flags);
  } catch (...) {
    // Without this the id would stay pending with no request behind it, and a later scan under it
    // would only be counted, not sent.
    MoxPendingScanDrop(id);
    throw;
  }
}

void MoxEngine_Network::ScanFile(const char* path, MoxCheckResult* result, unsigned long flags,
                                 unsigned long unused) {
  network_scan->ScanFile(path, result, flags, unused);
}

void MoxEngine_Network::ExportFdSet(int* max_fd, fd_set* read, fd_set* write) {
  network_scan->ExportFdSet(max_fd, read, write);
}

void MoxEngine_Network::ExportPoll(MoxPoll* sink) { network_scan->ExportPoll(sink); }

bool MoxEngine_Network::CancelScan(int id) { return network_scan->CancelScan(id); }

int MoxEngine_Network::CheckCallbacks() { return network_scan->CheckCallbacks(); }
