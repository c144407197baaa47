// MoxEngine_Manager: the engine client of one server process. It announces
// the process to the engine-manager daemon (Init), has the daemon load the
// anti-virus bases (LoadBases), keeps the information of the last
// successful load (GetBasesInfo), and scans through the local scan server
// by way of its local engine (MoxEngine_Local). Every failure is raised as
// MoxEngineError.
//
// Scans are asynchronous: ScanFile sends a request under the caller's file
// id and returns; the caller's poll loop watches the descriptors that
// ExportPoll (or ExportFdSet) hands out and calls CheckCallbacks after each
// poll, which delivers every reply that has arrived through the scan
// callback. Several ScanFile calls for one pending file id send one request
// and are answered once each. A scan whose worker died or whose connection
// broke is delivered with error = true and verdict ERROR; a cancelled scan
// is delivered to nobody. A scan that meets the end of its local scan
// server because a load of the bases (MoxEngine_LoadsBegun) replaced that
// server, whether it was being sent or its reply was owed, is no failure:
// it is kept and sent again to the server of now once the load is over,
// with every other scan owed on the ended server (CheckCallbacks does it;
// ScansToResend tells that it has such scans), at most kMaxResends times
// each; a daemon that then hands out the very server that did not answer,
// or none, gets the scans delivered as errors.
//
// One instance per process: a second one while the first lives is refused
// (code 1). The client follows fork: an instance or connections inherited
// from the parent are never used; a child's first scan (or construction)
// opens its own.
//
// The constructors that take a list of remote scanning daemons add a
// network engine (MoxEngine_Network): remote scans share the table of
// pending scans and are delivered through the same callback.
//
// Single-threaded; callbacks run inside CheckCallbacks on the caller's
// stack and must not call LoadBases or Refresh while scans are pending.
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_MOXENGINE_MANAGER_H
#define ICAPSERVER_ENGINESERVICE_MOXENGINE_MANAGER_H

#include <poll.h>
#include <sys/select.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "icapserver/engineservice/MoxCheckResult.h"
#include "icapserver/engineservice/MoxEngine.h"
#include "icapserver/engineservice/MoxEngineError.h"
#include "icapserver/engineservice/MoxEngine_Network.h"
#include "icapserver/engineservice/ServerLocal.h"
#include "icapserver/engineservice/verdict.h"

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

// The engine of the local scan server at a socket path. One per process
// (code 5 for a second one).
class MoxEngine_Local : public MoxEngine {
 public:
  MoxEngine_Local(const char* socket_path, int max_connections);
  ~MoxEngine_Local() override;
  MoxEngine_Local(const MoxEngine_Local&) = delete;
  MoxEngine_Local& operator=(const MoxEngine_Local&) = delete;

  // Makes the synchronous and the asynchronous client; code 7 on failure.
  void Init() override;
  void ExportFdSet(int* highest, fd_set* read_set, fd_set* write_set) override;
  void ExportPoll(MoxPoll* sink) override;
  bool CancelScan(int file_id) override;
  int CheckCallbacks() override;

  // Asynchronous: sends the request unless the file id is pending already.
  // Code 15 when no connection is free, code 7 "fileid=<id> comm_err=<n>"
  // for any other failure.
  void ScanFile_Do(ScanParams& params, int file_id, unsigned long flags);
  // Synchronous, with a time limit in seconds (0: none). Code 15 when no
  // connection is free, 7 when the call fails, 8 for a non-zero status.
  void ScanFile_Do(ScanParams& params, MoxCheckResult* result, unsigned long flags, unsigned long seconds);

  const std::string& SocketPath() const { return socket_path_; }
  // Forgets the process-wide clients without closing anything (an object
  // inherited through fork whose clients were released already).
  void Detach() { attached_ = false; }

 private:
  std::string socket_path_;
  int32_t max_connections_;
  bool attached_ = true;
};

// A System V shared-memory segment for one scan of a buffer: its key comes
// from a fresh file "/tmp/moxshXXXXXX" (ftok, project 81); the segment is
// made on the first getAddr (mode 0600: only this user's processes scan)
// and removed with the file when the object goes.
class MoxSharedMemorySegment {
 public:
  explicit MoxSharedMemorySegment(uint32_t size);
  ~MoxSharedMemorySegment();
  MoxSharedMemorySegment(const MoxSharedMemorySegment&) = delete;
  MoxSharedMemorySegment& operator=(const MoxSharedMemorySegment&) = delete;

  // The attached segment, or null when it cannot be made.
  void* getAddr();
  int32_t key() const { return key_; }
  uint32_t size() const { return size_; }

 private:
  uint32_t size_;
  std::string path_;
  int32_t key_ = -1;
  int32_t id_ = -1;
  void* addr_ = nullptr;
};

class MoxEngine_Manager {
 public:
  typedef void (*FileCallback)(const char* name, int file_id, MoxCheckResult& result, bool error);
  typedef void (*ShmCallback)(const char* name, int file_id, int size, MoxCheckResult& result, bool error);

  // Policy, maximum connections per messaging binding (0: no limit), the
  // bases folder. Code 1 while another instance of this process lives,
  // code 17 for a policy other than 0.
  MoxEngine_Manager(ManagerPolicy policy, int max_connections, const char* bases_path);
  // Remote scanning daemons only (policy 1; code 18 for 2, 17 for any
  // other), and both the local scan server and remote daemons (policy 3;
  // code 18 for 4, 17 for any other): scans that find no free connection to
  // the local scan server go to the daemons. Nothing in the server uses
  // them.
  MoxEngine_Manager(ManagerPolicy policy, MoxServers& servers, MoxIoParams* params);
  MoxEngine_Manager(ManagerPolicy policy, int max_connections, const char* bases_path, MoxServers& servers,
                    MoxIoParams* params);
  ~MoxEngine_Manager();
  MoxEngine_Manager(const MoxEngine_Manager&) = delete;
  MoxEngine_Manager& operator=(const MoxEngine_Manager&) = delete;

  // Connects the process to the engine-manager daemon, once per process.
  // Code 2 with the reason on failure.
  void Init();
  // Loads the bases of the set from the recorded bases folder, or from
  // `path` when it is given (it then replaces the recorded folder), and
  // connects to the new local scan server. A daemon that stops answering
  // during the load or as it starts that server after the load is replaced
  // (MoxEngine_Init) and the load made once more. Code 2 "Client manager
  // was not inited" before Init; 15 while scans are pending; 4 "System
  // error" when the daemon cannot be asked, 4 "The engine service's daemon
  // has stopped" or "The engine service did not answer in time" when the
  // new daemon fails as well, 4 "Given up waiting for the engine service"
  // when the give-up check (SetGiveUpCheck) ended the wait; otherwise the
  // daemon's code and text. A call of the load that the daemon does not
  // take within the process's wait limit, while it advances nothing else
  // either (MoxEngine_DaemonProgress), marks the daemon as not answering,
  // which is then replaced in the same way: an operator's reload or restart
  // never waits on a daemon that does nothing. A load that the daemon took
  // is waited for as long as the daemon advances (its steps, file by file),
  // however long it takes: the reply's limit (Comm_Client_Set_Reply_Limit)
  // passes only when the daemon has advanced nothing for that long, and the
  // load is then not made again while the first one runs.
  void LoadBases(MoxBasesSet set);
  void LoadBases(const char* path, MoxBasesSet set);
  // The information of the last successful load. Code 4 "bases were not
  // loaded due to configuration" under a policy without a local engine.
  const MoxBasesInfo& GetBasesInfo();
  // Makes the process's connections anew (after a base reload); code 15
  // while scans are pending (counted without reading a reply: no callback
  // runs from inside Refresh, LoadBases or CheckService).
  //
  // A scan whose start cannot reach the local scan server asks the daemon
  // for the server of now (at most once in two seconds, and only while no
  // local scan is pending) and tries once more; code 2 when the daemon
  // cannot be reached. One whose server a load of the bases has ended
  // since it was asked for tries the server of now at once only when the
  // load is over and no scan is owed on the ended server; it is kept
  // otherwise and sent again (see the top). A load whose call to the
  // daemon fails starts a new daemon when the old one no longer answers
  // (MoxEngine_Init) and tries
  // once more. A call that finds the daemon stopped (MoxDaemonWatch) while
  // it waits, which fails it at once, marks the daemon as not answering
  // (MoxEngine_DaemonUnanswered), whichever call it was and in whichever
  // process of the server, and so does one that fails on a daemon that has
  // provably ended (MoxEngine_DaemonGone). A call that only passes the
  // process's wait limit (Comm_Client_Set_Wait_Limit) fails without a
  // mark: the daemon serves one call at a time, and a call may wait behind
  // the calls of many processes; unless the daemon has advanced nothing
  // for the silence limit (SetSilenceLimit) while this process's calls
  // waited. A call that the daemon took is waited for while it advances. A call to the local scan server's start that
  // fails says why.
  void Refresh();

  // A look at the engine service between loads (the server's manager makes
  // it every few seconds, with the client it made before its children were
  // forked): a daemon that has
  // provably ended (MoxEngine_DaemonGone) is marked as not answering
  // (MoxEngine_DaemonUnanswered); otherwise the daemon is asked for its
  // local scan server, which it replaces when that server has gone or has
  // stopped (for a second), and a call that fails marks the daemon as
  // Refresh's calls do. The process's own local engine follows a replaced
  // server. Raises nothing.
  void CheckService();

  // A check that the process's calls to the daemon make while they wait
  // for its answer, a few times a second: true gives the call up. It then
  // fails (a load with code 4 "Given up waiting for the engine service")
  // without another daemon being tried, and the daemon, when it had taken
  // the request and is busy with what nobody waits for, counts as not
  // answering (not when the request still waited to be taken). The server
  // gives its calls up so for a stop that waits to be handled. Null (the
  // default): none. Process-wide.
  static void SetGiveUpCheck(bool (*check)());
  // The same for a reason that gives a call up only while the daemon does
  // nothing: true gives the call up once the daemon has advanced nothing
  // (MoxEngine_DaemonProgress) for kIdleGiveUpMs since the call began. A
  // daemon that works through the call (a load of the bases, step by step)
  // or through the calls of others before it is waited for and kept. The
  // server gives its calls up so for a restart that waits to be handled.
  // Null (the default): none. Process-wide.
  static void SetIdleGiveUpCheck(bool (*check)());
  static constexpr int64_t kIdleGiveUpMs = 10 * 1000;

  // A daemon that advances nothing (MoxEngine_DaemonProgress: it takes no
  // call, answers none and makes no step of a call's work) for this long
  // while calls of the process wait for it counts as not answering
  // (MoxEngine_DaemonUnanswered), whichever call finds it so; set it above
  // every call's own limit. A daemon that takes others' calls meanwhile, or
  // works through one long call step by step (a load of the bases), is
  // busy, however long one caller waits. 0 (the default): never.
  // Process-wide; inherited through fork.
  static void SetSilenceLimit(int64_t milliseconds);

  void SetScanCallback(FileCallback callback) { file_callback_ = callback; }
  void SetScanCallback(ShmCallback callback) { shm_callback_ = callback; }

  // Asynchronous scan of a file; code 12 without a file callback, 7 "No
  // scan engine created" without a local engine, and the local engine's
  // codes. Without a set, scan set 0 of the database.
  void ScanFile(const char* name, int file_id, unsigned long flags, MoxBasesSet set);
  void ScanFile(const char* name, int file_id, unsigned long flags);
  // Asynchronous scan of a System V shared-memory object; code 12 without
  // the shared-memory callback.
  void ScanShm(int key, unsigned int size, const char* name, int file_id, unsigned int flags, MoxBasesSet set);
  void ScanShm(int key, unsigned int size, const char* name, int file_id, unsigned int flags);
  // Synchronous scans with a time limit in seconds (0: none).
  void ScanFile(const char* name, MoxCheckResult* result, unsigned long flags, MoxBasesSet set,
                unsigned long seconds);
  void ScanFile(const char* name, MoxCheckResult* result, unsigned long flags, unsigned long seconds);
  void ScanShm(int key, unsigned int& size, const char* name, MoxCheckResult* result, unsigned int flags,
               MoxBasesSet set, unsigned long seconds);
  // Scans a buffer through a shared-memory segment of its length. A cured
  // object (verdict CURED) comes back into the buffer when it fits, and
  // `length` becomes the cured object's size. Code 7 when the segment
  // cannot be made.
  void ScanFileInMemory(void* buffer, unsigned int& length, const char* name, MoxCheckResult* result,
                        unsigned int flags, MoxBasesSet set, unsigned long seconds);
  void ScanFileInMemory(void* buffer, unsigned int& length, const char* name, MoxCheckResult* result,
                        unsigned int flags, unsigned long seconds);

  // True when a pending scan of the file id was cancelled; its reply then
  // reaches nobody. Code 12 without a callback.
  bool CancelScan(int file_id);
  // Hand the descriptors to watch to the caller's loop; code 12 without a
  // callback.
  void ExportPoll(MoxPoll* sink);
  void ExportFdSet(int* highest, fd_set* read_set, fd_set* write_set);
  // Deliver the ready replies and send again the scans that a load's
  // replacement of the local scan server ended, once the load is over; the
  // number of scans still pending. The arguments are not used.
  int CheckCallbacks(pollfd* entries, int count);
  int CheckCallbacks(fd_set* read_set, fd_set* write_set);
  // Scans wait to be sent again (above): the caller's loop calls
  // CheckCallbacks at its turns although no descriptor of the client is
  // ready (they may have none while the load runs).
  bool ScansToResend() const;
  // How often one scan is sent again after loads ended its server.
  static const int kMaxResends = 3;

  // The classes of a virus name, from the verdict classes of a facade
  // made for the call; `virus_class` is left as it is for an unknown name.
  void GetVirusClass(const char* name, MoxVirusClass& virus_class) const;

  // Sets the backup path sent with the next "manager" Init.
  void SetBackupPath(const char* path);
  // Not supported: always code 18.
  void SetIchecker(const char* path, short value, bool flag);

  const std::string& BasesPath() const { return bases_path_; }
  // Socket path of the local scan server in use; empty without one.
  std::string LocalServerPath() const;

 private:
  void startup();
  // One load of the bases with the daemon of now and the start of its
  // local scan server: true when both went through; false when a call to
  // the daemon failed (the daemon marked as not answering where the call
  // tells so); the daemon's own errors are raised.
  bool LoadOnce(MoxBasesSet set);
  void StartLocalServer();
  // GetLocalServer: the daemon's local scan server of now (its socket
  // path); raises as StartLocalServer.
  std::string AskLocalServer();
  // Makes the local engine on the socket path.
  void OpenLocal(const std::string& path);
  bool is_busy();
  void check_process();
  void Reconnect();
  int PendingCount();
  void DropLocal();
  void ReplaceInherited();
  void MakeNetwork(MoxServers& servers, MoxIoParams* params);
  // After a failed call to the daemon: a new daemon when the old one no
  // longer answers (in the process that started the service), and a new
  // "manager" client. False when that failed too.
  bool RenewService();
  // After a failed local scan start: the daemon's local scan server of now
  // (a new one when the recorded one has gone). False when it was not
  // asked; code 2 when the daemon cannot be reached.
  bool RenewLocal();
  // A load of the bases has begun since the local engine's server was
  // asked for: that server has ended, or is about to.
  bool ReplacedByLoad() const;
  // Once the load is over: the local scan server of now takes the scans
  // owed on the ended one, or they are delivered as errors (FailLost).
  void ResendLost();
  void FailLost();

  static const int64_t kRenewSeconds = 2;
  // The last renewal, on the monotonic clock (MoxEngine_NowMs); 0: none.
  int64_t renew_time_ms_ = 0;
  bool renewing_ = false;  // a renewal dropped the local engine and failed

  MoxEngine_Local* local_ = nullptr;
  // MoxEngine_LoadsBegun before local_'s server was asked for.
  uint32_t local_loads_ = 0;
  MoxEngine_Network* network_ = nullptr;
  MoxBasesInfo info_;
  std::string bases_path_;
  std::string backup_path_;
  std::string second_path_;
  uint16_t value_ = 0;
  bool flag_ = false;
  int32_t policy_;
  FileCallback file_callback_ = nullptr;
  ShmCallback shm_callback_ = nullptr;
  pid_t owner_pid_;
  int32_t max_connections_;
  int32_t sync_scans_ = 0;

  friend void local_checkfile_callback(const void*, const ScanParams*, long, long, long, const CheckResultLocal*,
                                       short);
  friend void network_checkfile_callback(const char*, long, MoxCheckResult&, short);
};

// The reply callback of the asynchronous "server_local" client; key names
// the request (a reply whose request was cancelled finds no match).
void local_checkfile_callback(const void* key, const ScanParams* params, long file_id, long flags, long seconds,
                              const CheckResultLocal* reply, short status);

#endif  // ICAPSERVER_ENGINESERVICE_MOXENGINE_MANAGER_H
