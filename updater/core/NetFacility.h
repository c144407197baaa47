// Network facilities: the updater's way of fetching one file by URL through
// a protocol client that takes a request record and writes the file itself.
// The records of a request (file, server, proxy), the facility error codes
// with their texts, and the abstract facility.
#ifndef UPDATER_CORE_NETFACILITY_H
#define UPDATER_CORE_NETFACILITY_H

#include <cstdint>
#include <cstdio>
#include <string>

class AuthorizationList;
class Log;

// Facility error codes (0 success); GetFacilityErrorText gives their texts.
enum NetFacilityError {
  kFacNoError = 0,
  kFacInternalError = 1,
  kFacBufferOverflow = 2,
  kFacJunkRead = 3,
  kFacSourceTypeMissing = 4,
  kFacInvalidSourceType = 5,
  kFacCannotCreateSocket = 6,
  kFacUnknownAuthorization = 7,
  kFacCanceled = 8,
  kFacFileNotFound = 9,
  kFacCannotWrite = 10,
  kFacFileOperationFailed = 11,
  kFacNoMemory = 12,
  kFacSocketTimeout = 13,
  kFacSocketError = 14,
  kFacSourceDnsFailed = 15,
  kFacProxyDnsFailed = 16,
  kFacCannotSend = 17,
  kFacServerAuthFailed = 18,
  kFacProxyAuthFailed = 19,
  kFacAuthPreparationFailed = 20,
  kFacHttpDownloadFailed = 21,
  kFacBadHttpHeader = 22,
  kFacHttpConnectFailed = 23,
  kFacProxyConnectFailed = 24,
  // 25 to 33 belong to an administration-server transport that no facility
  // of the updater produces.
  kFacLastCode = 33,
};

// The text of a code; "unknow network facility error <n>" outside 0 to 33.
std::string GetFacilityErrorText(const int& code);

// Source kinds of CNetSourceInfo::kind, from the URL prefix.
enum NetSourceKind { kNetSourceHttp = 1, kNetSourceFtp = 2, kNetSourceAdmin = 4 };

// Proxy kinds of CNetProxyInfo::kind.
enum NetProxyKind { kProxyNone = 0, kProxyHttp = 1, kProxyFtp = 2 };

// "proxy type is not defined", "HTTP proxy", "FTP proxy", or "unknown proxy
// type <n>".
std::string ProxyKindText(const int& kind);

// The request for one file.
class CNetFileInfo {
 public:
  CNetFileInfo() : regetting(false), position(0) {}

  // regetting and position from the local target (local folder + local
  // name): set when it exists, can be read and is not empty.
  void PrepareResume();
  // "local path <path>, remote path <path>, regetting <0|1>(position <n>)".
  std::string ToString() const;

  std::string remoteFolder;  // the file's folder below the source path
  std::string remoteName;
  std::string localFolder;  // joined to the local name without a separator
  std::string localName;
  bool regetting;    // resume: the target already holds `position` bytes
  int64_t position;  // bytes present locally, 0 when not resuming
};

// The server of a request.
class CNetSourceInfo {
 public:
  CNetSourceInfo() : kind(0), address(0), port(0), flag(0) {}

  int kind;  // NetSourceKind
  std::string host;
  uint32_t address;  // IPv4, network byte order; filled only without a proxy
  uint16_t port;     // 80 when the URL has none
  std::string path;  // "/" when the URL has none
  std::string userAgent;
  std::string user;  // credentials from the URL; never sent over HTTP
  std::string password;
  int flag;  // 1 once the facility set has filled the record
};

// The proxy of a request.
class CNetProxyInfo {
 public:
  CNetProxyInfo() : kind(kProxyNone), authorizationType(0), address(0), port(0) {}

  // "type <kind text>, server <host>, address <a.b.c.d>:<port>, user <user>";
  // the password is never written.
  std::string ToString() const;

  int kind;               // NetProxyKind
  int authorizationType;  // the type to start with (AuthorizationType)
  std::string host;
  uint32_t address;  // IPv4, network byte order
  uint16_t port;
  std::string user;
  std::string password;
};

// The abstract facility.
class CNetFacility {
 public:
  explicit CNetFacility(Log* log) : connected(false), log(log) {}
  virtual ~CNetFacility() { connected = false; }

  virtual void SetAuthorizationList(const AuthorizationList& /*list*/) {}
  // Fetches the file; a facility error code.
  virtual int GetFile(const CNetSourceInfo& source, const CNetProxyInfo& proxy, CNetFileInfo& file) = 0;

  // Writes a received block to the request's local target: opens it on the
  // first call (appending when regetting, truncating otherwise; 11 when it
  // cannot be opened), writes the bytes (10 on a short write). 1 for a NULL
  // data pointer or handle pointer. The caller closes the file.
  int WriteData(const void* data, int length, FILE** file, const CNetFileInfo& request);

 protected:
  bool connected;
  Log* log;  // may be NULL; facility lines go through it at level 9
};

#endif  // UPDATER_CORE_NETFACILITY_H
