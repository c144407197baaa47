/*
 * Keeps the records that the transfers work on and prepares the one for the current file.
 * SetFileInfo depends on the download folder being set beforehand: it splits the requested name,
 * joins the file part to that folder and measures what is already there to find the resume offset.
 * The records own their sockets and output stream and release them on destruction. Progress
 * reports end in a question to the host, whose answer comes back as a result code that can stop
 * the transfer.
 */
#include "updater/net/NetCore.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "updater/core/CallbackInterface.h"
#include "updater/core/Log.h"
#include "updater/core/Message.h"
#include "updater/helper/FolderHandle.h"
#include "updater/net/NetError.h"
#include "updater/net/StdSocket.h"

namespace {

const char kSource[] = "net/NetCore";

}  // namespace

std::string ProtocolName(int protocol) {
  switch (protocol) {
    case kProtocolNotDefined:
      return "not defined";
    case kProtocolActiveFtp:
      return "Active FTP";
    case kProtocolPassiveFtp:
      return "Passive FTP";
    case kProtocolFile:
      return "File Protocol";
    default:
      return "unknown protocol " + std::to_string(protocol);
  }
}

NetServerInfo::NetServerInfo()
    : protocol(kProtocolNotDefined), address(0), port(0), control(nullptr), data(nullptr) {}

// Both sockets must come from new; deleting a NULL one does nothing.
NetServerInfo::~NetServerInfo() {
  delete data;
  delete control;
}

std::string NetServerInfo::ToString() const {
  return "protocol " + ProtocolName(protocol) + ", host " + host + ", IP address " + DottedIPv4(address) +
         ", relative path on source " + path + ", port " + std::to_string(port);
}

NetFileState::NetFileState() : expectedSize(0), resumeOffset(0), output(nullptr) {}

NetFileState::~NetFileState() { CloseOutput(); }

void NetFileState::Clear() {
  remoteName.clear();
  remoteFolder.clear();
  localFolder.clear();
  expectedSize = 0;
  resumeOffset = 0;
  CloseOutput();
}

// Resetting the pointer makes repeated calls harmless: the destructor does not close again what
// Clear has closed.
void NetFileState::CloseOutput() {
  if (output) {
    fclose(output);
    output = nullptr;
  }
}

std::string NetFileSpec::ToString() const { return "File name " + name + ", size " + std::to_string(size); }

NetCore::NetCore(CallbackInterface* callbacks, JournalInterface* journal, Log* log)
    : m_callbacks(callbacks),
      m_journal(journal),
      m_log(log),
      m_timeout(30),
      m_sizeLimit(kDefaultSizeLimit),
      m_netProto(nullptr) {
  srand(static_cast<unsigned>(time(nullptr)));
}

void NetCore::SetCredentials(const std::string& user, const std::string& password) {
  m_credentials.user = user;
  m_credentials.password = password;
}

// NULL is turned into an empty text because a std::string cannot be assigned from a null pointer.
void NetCore::SetIdentity(const char* identity) { m_server.identity = identity ? identity : ""; }

void NetCore::SetDownloadFolder(const char* folder) { m_downloadFolder = folder ? folder : ""; }

// "bases/x.xml" becomes folder "bases/" and name "x.xml". A backslash counts as the separator only
// when the name has no slash at all.
void NetCore::SplitRemoteName(const std::string& name) {
  std::string::size_type separator = name.rfind('/');
  if (separator == std::string::npos) separator = name.rfind('\\');
  if (separator == std::string::npos) {
    m_file.remoteName = name;
    m_file.remoteFolder = "/";
  } else {
    m_file.remoteName = name.substr(separator + 1);
    m_file.remoteFolder = name.substr(0, separator + 1);
  }
}

// A missing local file is no error; it means a download from the start. When a parameter is empty
// the file record stays as it was.
int NetCore::SetFileInfo(const NetFileSpec& spec) {
  if (spec.name.empty() || m_downloadFolder.empty()) {
    TraceWrite(m_log, kSource,
               "Failed to set file information due to empty parameter, file '%s', download path '%s'",
               spec.name.c_str(), m_downloadFolder.c_str());
    return ReportNetError(m_log, kNetWrongUsage);
  }
  // Clearing closes an output stream left open for another file, so the new file's bytes cannot
  // end up in it.
  if (!m_file.remoteName.empty() && m_file.remoteFolder + m_file.remoteName != spec.name) m_file.Clear();
  SplitRemoteName(spec.name);
  m_file.localFolder = m_downloadFolder;
  m_file.expectedSize = spec.size;

  // The offset always follows the local file as it is now: an offset kept
  // from an earlier call for an emptied file would make the next transfer
  // continue behind a hole.
  struct stat info;
  // When the folder is held, a symbolic link in the last place is measured itself and not followed
  // to its target.
  const PathPlace place(m_file.localFolder + m_file.remoteName);
  if (place.Reached() && fstatat(place.at(), place.name(), &info, place.held() ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
    // A partial file of 1000 bytes gives offset 1000, the position of the first byte still to
    // fetch.
    m_file.resumeOffset = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    return kNetSuccess;
  }
  m_file.resumeOffset = 0;
  // errno still belongs to the failed lookup, so no other library call may come before these
  // tests. Other errors, such as a file that does not exist, count as nothing present.
  if (errno == ENOMEM) return ReportNetError(m_log, kNetNoMemory);
  if (errno == ENAMETOOLONG) return ReportNetError(m_log, kNetBadParameters);
  return kNetSuccess;
}

// With 5000 bytes expected the limit is 5000, however large the general limit is.
uint64_t NetCore::TransferLimit() const {
  return m_file.expectedSize != 0 ? m_file.expectedSize : m_sizeLimit;
}

// The host sees the progress first and is asked afterwards, so it can decide on the figures just
// shown.
int NetCore::ReportProgress(Message& message) {
  if (m_callbacks) m_callbacks->ReportProgress(message);
  return AskContinue();
}

// Without callbacks nobody can cancel, so the transfer goes on. With them only the answer 0
// continues; an unknown answer stops the work as wrong usage.
int NetCore::AskContinue() {
  if (!m_callbacks) return kNetSuccess;
  int answer = m_callbacks->ProcessRequest(kRequestContinueDownload);
  if (answer == 0) return kNetSuccess;
  if (answer == 1) return kNetCanceled;
  return kNetWrongUsage;
}
