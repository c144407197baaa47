// NetCore: choosing the source, keeping the FTP session and running one
// download.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "updater/core/JournalInterface.h"
#include "updater/core/Log.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/updaterStaff.h"
#include "updater/net/NetCore.h"
#include "updater/net/NetError.h"
#include "updater/net/StdSocket.h"
#include "updater/net/netFTP.h"
#include "updater/net/netSMB.h"

namespace {

const char kSource[] = "net/NetCore";

// Stands in for a missing journal so that name resolution can report to it.
class SilentJournal : public JournalInterface {
 public:
  void ReportEvent(const int&, const STRING&) override {}
};

bool IsFtp(int protocol) { return protocol == kProtocolActiveFtp || protocol == kProtocolPassiveFtp; }

// The port number that leads the text (0 when none, as strtol reads it);
// false for a number outside 0 to 65535, which no port can carry.
bool ReadPort(const std::string& text, uint16_t& port) {
  errno = 0;
  long value = strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

NetCore::~NetCore() {
  CheckAndCloseProtocolSession();
  if (m_netProto) {
    m_netProto->CloseFile();
    delete m_netProto;
    m_netProto = nullptr;
  }
}

int NetCore::SetUrl(const char* url, bool activeFtp) {
  int r = SetUrlReal(url, activeFtp);
  if (r != kNetSuccess) {
    TraceWrite(m_log, kSource, "SetUrl_real() failed with code = %d for URL = '%s'", r, url ? url : "");
    m_server.url.clear();
  }
  return r;
}

int NetCore::SetUrlReal(const char* url, bool activeFtp) {
  if (!url) return ReportNetError(m_log, kNetWrongUsage);
  const std::string text(url);
  if (!m_server.url.empty() && text == m_server.url) {
    m_server.protocol = activeFtp ? kProtocolActiveFtp : kProtocolPassiveFtp;
    return kNetSuccess;
  }
  if (!m_server.host.empty()) CheckAndCloseProtocolSession();

  const std::string::size_type scheme = text.find("://");
  if (scheme == std::string::npos) {
    // A folder source. The FTP URL is forgotten with its session, so that a
    // later FTP source is parsed again and reaches its own host and path.
    m_server.path = text;
    m_server.protocol = kProtocolFile;
    m_server.url.clear();
    return kNetSuccess;
  }
  if (strncasecmp(url, "ftp", 3) != 0) {
    TraceWrite(
        m_log, kSource,
        "Internal logic error: the NetCore interface can only work with File Transport and FTP transport, "
        "other protocols are not supported");
    return kNetWrongUsage;
  }
  m_server.protocol = activeFtp ? kProtocolActiveFtp : kProtocolPassiveFtp;
  m_server.url = text;
  const std::string rest = text.substr(scheme + 3);

  // Only a ':' inside the host part, before the first '/', separates a port.
  const std::string::size_type slash = rest.find('/');
  std::string hostPart = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
  uint16_t port = 0;
  const std::string::size_type colon = hostPart.find(':');
  if (colon != std::string::npos) {
    const std::string portText = hostPart.substr(colon + 1);
    if (!ReadPort(portText, port)) {
      TraceWrite(m_log, kSource, "Can not set url, wrong port number '%s'", portText.c_str());
      return ReportNetError(m_log, kNetWrongUsage);
    }
    hostPart.erase(colon);
  }
  m_server.port = port;
  ExpandPathText(path, MapStringStringWrapper());
  m_server.path = path;
  if (hostPart.empty()) {
    TraceWrite(m_log, kSource, "Can not set url, wrong format: hostname part is not found");
    return ReportNetError(m_log, kNetWrongUsage);
  }
  m_server.host = hostPart;
  SilentJournal silent;
  JournalInterface& journal = m_journal ? *m_journal : silent;
  if (!ResolveHostName(m_server.host, m_server.address, journal, 0, m_log)) {
    TraceWrite(m_log, kSource, "Error resolving host name '%s'", m_server.host.c_str());
    return ReportNetError(m_log, kNetResolve);
  }
  TraceWrite(m_log, kSource, "URL is set to: %s", m_server.ToString().c_str());
  return kNetSuccess;
}

int NetCore::CheckAndCloseProtocolSession() {
  if (IsFtp(m_server.protocol)) {
    if (m_netProto) return kNetInternal;
    netFTP* ftp = new (std::nothrow) netFTP(this);
    if (!ftp) return kNetNoMemory;
    ftp->CloseSession();
    delete ftp;
    return kNetSuccess;
  }
  if (m_server.protocol == kProtocolFile) return kNetSuccess;
  if (m_server.protocol != kProtocolNotDefined) {
    TraceWrite(m_log, kSource, "CheckAndCloseProtocolSession(): unknown or not defined protocol detected");
  }
  return kNetInternal;
}

int NetCore::GetFile(const NetFileSpec& spec) {
  if (spec.name.empty()) {
    TraceWrite(m_log, kSource, "Get file error: unable to get file, because no file is specified");
    return ReportNetError(m_log, kNetWrongUsage);
  }
  if (m_netProto) {
    TraceWrite(m_log, kSource, "Get file error: unable to get file (error m_netProto != 0) for file %s",
               spec.ToString().c_str());
    return kNetInternal;
  }
  netFTP* ftp = nullptr;
  if (IsFtp(m_server.protocol)) {
    ftp = new (std::nothrow) netFTP(this);
    m_netProto = ftp;
  } else if (m_server.protocol == kProtocolFile) {
    m_netProto = new (std::nothrow) netSMB(this);
  } else {
    return ReportNetError(m_log, kNetWrongUsage);
  }
  if (!m_netProto) return ReportNetError(m_log, kNetNoMemory);

  int r = m_netProto->GetFile();
  // After a success or a missing file the session serves the next file;
  // after anything else its state is unknown and it ends here.
  if (ftp && r != kNetSuccess && r != kNetFileNotFound) {
    ftp->CloseDataConnection();
    ftp->CloseSession();
  }
  delete m_netProto;
  m_netProto = nullptr;
  return ReportNetError(m_log, r);
}
