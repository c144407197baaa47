// The local scan worker: the "server_local" CheckFile operation that a
// worker process of the local scan server runs for each request, with the
// worker's signal handling, and the engine it scans with as the engine
// service sees it.
//
// WorkerEngine is the service's view of the engine facade: loading, scan
// sets and one scan of one object. The daemon owns one; each worker scans
// with the copy it inherited through the fork. The engine calls back into
// the worker (ScanWorker_Heartbeat and the others below) while it scans, so
// that a cancel, a stop or a time limit ends the scan at the next callback.
//
// Worker signals: SIGRTMIN+4 cancels the running request (status 1),
// SIGRTMIN+3 stops the worker after its scan (no reply), SIGALRM is the
// request's time limit (a cancel), and a second SIGALRM 60 seconds after a
// cancel or stop that the engine did not honour ends the process. SIGSEGV
// leaves a core file in MOX_CORE_PATH/<pid> when that folder is usable.
//
// Internal header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_SCANWORKER_H
#define ICAPSERVER_ENGINESERVICE_SCANWORKER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/moxio/IFile.h"
#include "icapserver/engineservice/EngineRpc.h"
#include "icapserver/engineservice/MoxEngine_Manager.h"

// What one scan gives: the facade's result flags and the names it reported.
struct WorkerScanResult {
  uint32_t flags = 0;
  std::vector<std::string> warning_names;
  std::vector<std::string> detected_names;
  std::vector<std::string> suspicious_names;
  std::vector<std::string> cured_names;
  uint32_t shm_size = 0;  // the shared-memory object's size after the scan
};

class WorkerEngine {
 public:
  virtual ~WorkerEngine() {}
  // Loads the standard or the extended base set from the folder; false
  // with the error recorded.
  virtual bool LoadBases(const char* folder, bool extended) = 0;
  // Base information of the last load.
  virtual MoxBasesInfo BaseInfo() = 0;
  virtual bool LoadScanSet(const char* folder, const char* set_file, int* id) = 0;
  virtual bool UseScanSet(int id) = 0;
  // Opens the object (kind 0 a file by path, kind 1 a shared-memory object)
  // and scans it with the engine flags. False when the open or the scan
  // failed; the result holds what was gathered. May throw.
  virtual bool Scan(const ScanParams& params, uint32_t engine_flags, WorkerScanResult* result) = 0;
  // Asks a running scan to stop.
  virtual void CancelScan() = 0;
  // During a scan of a file: the identity (device and inode) of the file
  // that the scan opened as the object, which a backup before a cure must
  // copy; false when none is known.
  virtual bool ScannedFileId(moxio::TFileId* id) = 0;
  // The text of the error recorded last.
  virtual std::string ErrorText() = 0;
};

// Makes the daemon's engine with the backup path (empty: no backups); null
// when it cannot be made. The service's engine is the facade's subclass;
// tests put in their own.
typedef WorkerEngine* (*WorkerEngineMaker)(const std::string& backup_path);
WorkerEngineMaker ScanWorker_DefaultMaker();

// Scan-set ids the daemon's LoadBases stored (-1: not loaded).
void ScanWorker_SetScanSets(int standard_id, int extended_id);
// The engine the worker scans with.
void ScanWorker_SetEngine(WorkerEngine* engine, const std::string& backup_path);

// Clears the cancel and stop flags (before the local server starts).
void ScanWorker_ResetFlags();
// Installs the worker's handler for SIGRTMIN+3, SIGRTMIN+4 and SIGSEGV,
// reads MOX_CORE_PATH and makes the process dumpable (the local scan
// server's start, inherited by its workers).
void ScanWorker_InstallSignals();

// The request hook of the local scan server (Comm_Server_Set_Request_Hook):
// clears the cancel flag when a request comes in, before it is
// acknowledged. A cancel sent for that request (its client signals the
// worker once it has the acknowledgement) is therefore never lost, and one
// that came too late for the previous request does not cancel it.
void ScanWorker_RequestReceived();
// The CheckFile operation; cancelled (status 1) when a cancel came after
// the request was received.
void ScanWorker_CheckFile(CheckFileRequest* request, CheckFileReply* reply);

// A count in a page that the daemon shares with its local scan server,
// which every beat of a worker's scan (ScanWorker_Heartbeat) advances: the
// daemon tells by it a server whose scans work on from one that does
// nothing while it waits for the server to stop. Set in the daemon before
// it forks the server; null (the default): none.
void ScanWorker_SetBeatCount(std::atomic<uint32_t>* count);

// Engine callbacks during a scan.
void ScanWorker_Heartbeat();                    // counts the beat; cancels the scan on a cancel or stop
void ScanWorker_ScanDone(uint32_t result_flags);  // remembers 0x100, 0x200, 0x800 of a part
void ScanWorker_Inform(int event);              // event 7: an archive was met
// The cure question: 1 cure, 0 do not (backing the file up first when a
// backup path is set: the file the engine scanned, ScannedFileId).
int ScanWorker_AskCure(const char* object_name, const char* virus_name);

// Copies the file to backup_path + "/" + path, making the folders first.
// Only the regular file `scanned` identifies, which the path leads to now
// (links followed), is read (moxio::OpenIdentified): anything else at the
// path (a FIFO, a device, another file) is never opened, nothing is copied
// and the backup fails at once. The copy keeps at most the file's owner
// read and write permission: never a set-ID bit, nor access for others.
bool ScanWorker_BackupFile(const std::string& backup_path, const char* path, const moxio::TFileId& scanned);
// Makes every missing folder of the path (mode 0777 before the umask).
bool ScanWorker_CreateDirs(const std::string& path);

#endif  // ICAPSERVER_ENGINESERVICE_SCANWORKER_H
