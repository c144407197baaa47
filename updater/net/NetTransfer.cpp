/*
 * Builds the paths of the current file and manages its local output for the concrete transfers.
 * Apart from the two path strings, the state lives in the NetCore's records, so closing something
 * here closes it for the NetCore too. BuildLocalPath has to run before OpenLocalTarget, which
 * opens m_localPath.
 */
#include "updater/net/NetTransfer.h"

#include <sys/types.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "updater/core/Log.h"
#include "updater/helper/FolderHandle.h"
#include "updater/net/NetCore.h"
#include "updater/net/NetError.h"
#include "updater/net/StdSocket.h"

namespace {

bool IsRoot(const std::string& part) { return part == "/" || part == "\\"; }

}  // namespace

NetTransfer::NetTransfer(NetCore* core) : m_core(core), m_log(core->GetLog()) {}

NetTransfer::~NetTransfer() { CloseLocalFile(); }

void NetTransfer::CloseFile() { CloseLocalFile(); }

void NetTransfer::BuildRemotePath(bool keepLeadingSlash) {
  const NetServerInfo& server = m_core->m_server;
  const NetFileState& file = m_core->m_file;
  m_remotePath.clear();
  // No separators are inserted, so the parts must bring their own: "/base/", "sub/" and "a.txt"
  // give "/base/sub/a.txt", while "/", "/" and "a.txt" give just "a.txt".
  if (!IsRoot(server.path)) m_remotePath += server.path;
  if (!IsRoot(file.remoteFolder)) m_remotePath += file.remoteFolder;
  m_remotePath += file.remoteName;
  if (!keepLeadingSlash && !m_remotePath.empty() && m_remotePath[0] == '/') m_remotePath.erase(0, 1);
}

void NetTransfer::BuildLocalPath() { m_localPath = m_core->m_file.localFolder + m_core->m_file.remoteName; }

void NetTransfer::CloseDataConnection() {
  delete m_core->m_server.data;
  // Cleared so that a second call deletes nothing.
  m_core->m_server.data = nullptr;
}

void NetTransfer::CloseLocalFile() { m_core->m_file.CloseOutput(); }

int NetTransfer::ReportProgress(Message& message) { return m_core->ReportProgress(message); }

int NetTransfer::AskContinue() { return m_core->AskContinue(); }

int NetTransfer::OpenLocalTarget(NetFileState& file, uint64_t offset, const std::string& seekName,
                                 const TargetTexts& texts) {
  file.CloseOutput();
  if (offset == 0) {
    file.output = OpenStream(m_localPath, O_WRONLY | O_CREAT | O_TRUNC, "wbc");
    if (!file.output) {
      TraceWrite(m_log, texts.source, texts.open, m_localPath.c_str(), errno);
      return kNetFileIo;
    }
    return kNetSuccess;
  }
  // Without O_CREAT and O_TRUNC, continuing needs an existing file and keeps the bytes already in
  // it.
  file.output = OpenStream(m_localPath, O_RDWR, "r+bc");
  if (!file.output) {
    TraceWrite(m_log, texts.source, texts.reopen, m_localPath.c_str(), errno);
    return kNetFileIo;
  }
  if (fseeko(file.output, static_cast<off_t>(offset), SEEK_SET) != 0) {
    TraceWrite(m_log, texts.source, texts.seek, static_cast<unsigned long long>(offset), seekName.c_str(), errno);
    // The stream stays in file.output here and is closed by the next CloseOutput, at the latest
    // from the destructor.
    return kNetFileIo;
  }
  return kNetSuccess;
}
