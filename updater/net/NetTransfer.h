// NetTransfer: the base of the transfers that NetCore::GetFile runs for one
// file, netFTP (FTP sources) and netSMB (folder sources).
//
// A transfer lives for one file. It works directly on its NetCore's server
// and file records and writes through the NetCore's log; the NetCore owns
// both the records and the transfer.
#ifndef UPDATER_NET_NETTRANSFER_H
#define UPDATER_NET_NETTRANSFER_H

#include <cstdint>
#include <string>

class Log;
class Message;
class NetCore;
struct NetFileState;

class NetTransfer {
 public:
  explicit NetTransfer(NetCore* core);
  // Closes the NetCore's output file.
  virtual ~NetTransfer();
  NetTransfer(const NetTransfer&) = delete;
  NetTransfer& operator=(const NetTransfer&) = delete;

  // Fetches the NetCore's current file; a NetError code.
  virtual int GetFile() = 0;
  // Closes what the transfer holds open: at least the output file.
  virtual void CloseFile();

  // remote path = source path + remote folder + remote file name, where a
  // part that is exactly "/" or "\" counts as empty; without
  // keepLeadingSlash a leading '/' of the result is removed.
  void BuildRemotePath(bool keepLeadingSlash);
  // local path = local folder + remote file name.
  void BuildLocalPath();
  // Closes and deletes the server record's data socket.
  void CloseDataConnection();
  void CloseLocalFile();

  // The log lines of OpenLocalTarget, each transfer with its own wording:
  // open ("%s" path, "%d" errno), reopen for continuing (the same) and
  // seek ("%llu" offset, "%s" seekName, "%d" errno).
  struct TargetTexts {
    const char* source;
    const char* open;
    const char* reopen;
    const char* seek;
  };
  // Opens the local path as the file's output: created anew at offset 0,
  // else opened for update and moved to `offset`. kNetSuccess or kNetFileIo.
  int OpenLocalTarget(NetFileState& file, uint64_t offset, const std::string& seekName,
                      const TargetTexts& texts);

  int ReportProgress(Message& message);
  int AskContinue();

  const std::string& RemotePath() const { return m_remotePath; }
  const std::string& LocalPath() const { return m_localPath; }

 protected:
  std::string m_remotePath;
  std::string m_localPath;
  NetCore* m_core;
  Log* m_log;
};

#endif  // UPDATER_NET_NETTRANSFER_H
