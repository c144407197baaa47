// NetCore: the updater's network library object for FTP and folder sources.
//
// One NetCore lives as long as its Updater. For each file the caller runs
// SetDownloadFolder, SetCredentials, SetUrl, SetIdentity, SetFileInfo and
// GetFile; every operation returns a NetError code (updater/net/NetError.h)
// and writes one trace line per failure through the Log (NULL: silent).
//
// The server record holds the FTP control connection, which survives from one
// file to the next of the same source: GetFile closes it only after a failure
// other than "file not found", SetUrl when the source changes, and the
// destructor. The file record carries the resume offset taken from the
// partial local file. Sizes and offsets are 64-bit.
//
// The same object answers the cancel question (request 166) and forwards the
// progress of every transfer and socket wait to the host's callbacks.
#ifndef UPDATER_NET_NETCORE_H
#define UPDATER_NET_NETCORE_H

#include <cstdint>
#include <cstdio>
#include <string>

class CallbackInterface;
class JournalInterface;
class Log;
class Message;
class NetTransfer;
class StdSocket;

enum NetProtocol {
  kProtocolNotDefined = 0,
  kProtocolActiveFtp = 1,
  kProtocolPassiveFtp = 2,
  kProtocolFile = 3,
};

// Size limit of files without an expected size, until SetSizeLimit: the
// largest size a 32-bit size field of an index could name.
const uint64_t kDefaultSizeLimit = 0xFFFFFFFFull;

// "not defined", "Active FTP", "Passive FTP", "File Protocol", or
// "unknown protocol <n>".
std::string ProtocolName(int protocol);

// The current source. The FTP session (control and data sockets, and the
// control bytes received but not yet read as a reply) lives here.
struct NetServerInfo {
  NetServerInfo();
  ~NetServerInfo();
  NetServerInfo(const NetServerInfo&) = delete;
  NetServerInfo& operator=(const NetServerInfo&) = delete;

  // "protocol <name>, host <h>, IP address <a.b.c.d>, relative path on
  // source <path>, port <n>"
  std::string ToString() const;

  int protocol;
  // The text of the last FTP URL accepted; empty after a folder source or a
  // failed SetUrl, so that the next FTP URL is always parsed.
  std::string url;
  std::string host;
  uint32_t address;  // IPv4, network byte order
  std::string path;  // FTP path on the server, or the source folder
  uint16_t port;     // 0: the FTP default 21
  std::string identity;
  StdSocket* control;  // owned; NULL without a session
  StdSocket* data;     // owned; NULL between transfers
  // Control-connection bytes after the last reply line read; they belong to
  // the session, not to one file's transfer.
  std::string replyBuffer;
};

struct NetCredentials {
  std::string user;
  std::string password;
};

// The file being fetched.
struct NetFileState {
  NetFileState();
  ~NetFileState();
  NetFileState(const NetFileState&) = delete;
  NetFileState& operator=(const NetFileState&) = delete;

  // Empties the names, zeroes size and offset and closes the output file.
  void Clear();
  void CloseOutput();

  std::string remoteName;
  std::string remoteFolder;  // up to and including the last separator; "/" without one
  std::string localFolder;
  uint64_t expectedSize;  // 0: unknown
  uint64_t resumeOffset;  // bytes already present locally
  FILE* output;           // owned; NULL when closed
};

// One file request: its path relative to the source ('/' or '\' separators)
// and its expected size (0 when unknown).
struct NetFileSpec {
  NetFileSpec() : size(0) {}
  explicit NetFileSpec(const std::string& fileName) : name(fileName), size(0) {}
  NetFileSpec(const std::string& fileName, uint64_t fileSize) : name(fileName), size(fileSize) {}

  // "File name <name>, size <size>"
  std::string ToString() const;

  std::string name;
  uint64_t size;
};

class NetCore {
 public:
  // Every pointer may be NULL; the callbacks and the log must outlive the
  // object. Seeds the process's pseudo-random generator with the time.
  NetCore(CallbackInterface* callbacks, JournalInterface* journal, Log* log);
  // Ends an open FTP session ("QUIT") and closes what a transfer left.
  ~NetCore();
  NetCore(const NetCore&) = delete;
  NetCore& operator=(const NetCore&) = delete;

  void SetCallbacks(CallbackInterface* callbacks) { m_callbacks = callbacks; }
  void SetJournal(JournalInterface* journal) { m_journal = journal; }
  // Seconds, i.e. one-second steps of every socket wait. 30 at construction.
  void SetTimeout(int seconds) { m_timeout = seconds; }
  int GetTimeout() const { return m_timeout; }
  void SetCredentials(const std::string& user, const std::string& password);
  void SetIdentity(const char* identity);
  // Must end with a separator: file names are appended to it directly.
  void SetDownloadFolder(const char* folder);
  // Largest size a file without an expected size may reach; a transfer that
  // would write more fails with kNetBadParameters. A file with an expected
  // size is bounded by that size.
  void SetSizeLimit(uint64_t bytes) { m_sizeLimit = bytes; }
  uint64_t GetSizeLimit() const { return m_sizeLimit; }

  // Prepares the current file: names, expected size and the resume offset
  // (the size of the partial local file, 0 when there is none).
  int SetFileInfo(const NetFileSpec& spec);

  // An FTP URL ("ftp://host[:port][/path]", the scheme in any case) or a
  // folder path (no "://"). A different URL ends the open FTP session first.
  // On failure the stored URL text is emptied.
  int SetUrl(const char* url, bool activeFtp);
  // Runs one download with the transfer of the current protocol.
  int GetFile(const NetFileSpec& spec);
  // Ends an open FTP session; 0 when there was none to end or it ended.
  int CheckAndCloseProtocolSession();

  // Hands the message to the callbacks' ReportProgress, then AskContinue.
  int ReportProgress(Message& message);
  // Request 166: 0 go on, 14 cancelled (answer 1), 1 any other answer.
  int AskContinue();

  // Bytes a transfer may leave in the current file: the expected size, or
  // the size limit when none is expected.
  uint64_t TransferLimit() const;

  Log* GetLog() const { return m_log; }
  JournalInterface* GetJournal() const { return m_journal; }
  const std::string& GetDownloadFolder() const { return m_downloadFolder; }

  // The records the transfers and sockets work on.
  NetServerInfo m_server;
  NetCredentials m_credentials;
  NetFileState m_file;

 private:
  int SetUrlReal(const char* url, bool activeFtp);
  void SplitRemoteName(const std::string& name);

  CallbackInterface* m_callbacks;
  JournalInterface* m_journal;
  Log* m_log;
  std::string m_downloadFolder;
  int m_timeout;
  uint64_t m_sizeLimit;
  NetTransfer* m_netProto;  // owned; NULL between downloads
};

#endif  // UPDATER_NET_NETCORE_H
