/*
 * Supplies what the network facilities share: texts for error and proxy codes, printable forms of
 * the request records, the decision whether a download resumes, and the writing of received blocks
 * to disk. To resume, PrepareResume has to run before the first block, because WriteData picks its
 * open mode from the regetting flag. The open stream belongs to the caller, who passes the same
 * handle with each block and closes it at the end.
 */
#include "updater/core/NetFacility.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>

#include "updater/helper/LocalFile.h"
#include "updater/helper/FolderHandle.h"

namespace {

// One row per code, indexed by the code.
struct FacilityErrorRow {
  int code;
  const char* text;
};

const FacilityErrorRow kFacilityErrors[] = {
    {0, "No error"},
    {1, "Internal error"},
    {2, "Internal buffer overflow"},
    {3, "Junks read from stream"},
    {4, "Net source type not specified"},
    {5, "Invalid net source type"},
    {6, "Can't create socket"},
    {7, "Unknown authorization type"},
    {8, "External cancel request received"},
    {9, "File not found"},
    {10, "Can not write to file"},
    {11, "File operation failed"},
    {12, "Can not allocate memory"},
    {13, "Socket timeout error"},
    {14, "General socket error"},
    {15, "Can not resolve source server DNS name"},
    {16, "Can not resolve proxy server DNS name"},
    {17, "Can not send data"},
    {18, "WWW-server authorization failed"},
    {19, "Proxy-server authorization failed"},
    {20, "Failed to prepare authorization information"},
    {21, "Error downloading file via HTTP"},
    {22, "Bad HTTP header received"},
    {23, "Can not connect to HTTP source"},
    {24, "Can not connect to HTTP proxy server"},
    {25,
     "invalid Helmdesk Transport identifier: either receiver was deleted or connet was already called for "
     "this "
     "receiver"},
    {26, "Helmdesk server is busy and can not handle requests now"},
    {27, "physical connection to Helmdesk error"},
    {28, "connection to Helmdesk network agent physical error"},
    {29, "connection to master Helmdesk server physical error"},
    {30, "unknown Helmdesk connection error"},
    {31, "invalid arguments for Helmdesk Transport"},
    {32, "Helmdesk transport file receive error"},
    {33, "unkown Helmdesk transport receive operation error"},
};
// The assertion counts the rows but does not check their order. GetFacilityErrorText indexes by
// code, so a new row must stand at the position equal to its code, and kFacLastCode must grow with
// it.
static_assert(sizeof(kFacilityErrors) / sizeof(kFacilityErrors[0]) == kFacLastCode + 1,
              "one row per facility error code");

}  // namespace

std::string GetFacilityErrorText(const int& code) {
  // Both ends are checked before indexing: 33 still has a row, while 34 and -1 get the fallback
  // text with their number.
  if (code < 0 || code > kFacLastCode) return "unknow network facility error " + std::to_string(code);
  return kFacilityErrors[code].text;
}

std::string ProxyKindText(const int& kind) {
  switch (kind) {
    case kProxyNone:
      return "proxy type is not defined";
    case kProxyHttp:
      return "HTTP proxy";
    case kProxyFtp:
      return "FTP proxy";
    default:
      return "unknown proxy type " + std::to_string(kind);
  }
}

// Both fields are reset first, so a record used again carries no old offset. A readable target of
// 1500 bytes gives position 1500; a missing, unreadable or empty one means a download from the
// start.
void CNetFileInfo::PrepareResume() {
  regetting = false;
  position = 0;
  LocalFile target(STRING(localFolder + localName), nullptr);
  if (!target.IsReadable()) return;
  int size = target.GetSize();
  if (size > 0) {
    regetting = true;
    position = size;
  }
}

std::string CNetFileInfo::ToString() const {
  return "local path " + localFolder + localName + ", remote path " + remoteFolder + remoteName +
         ", regetting " + (regetting ? "1" : "0") + "(position " + std::to_string(position) + ")";
}

std::string CNetProxyInfo::ToString() const {
  struct in_addr in;
  // The address is kept in network byte order, which is what s_addr holds, so no conversion is
  // needed.
  in.s_addr = address;
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &in, dotted, sizeof(dotted));
  return "type " + ProxyKindText(kind) + ", server " + host + ", address " + dotted + ":" +
         std::to_string(port) + ", user " + user;
}

int CNetFacility::WriteData(const void* data, int length, FILE** file, const CNetFileInfo& request) {
  if (data == nullptr || file == nullptr) return kFacInternalError;
  if (*file == nullptr) {
    const std::string path = request.localFolder + request.localName;
    *file = request.regetting ? OpenStream(path, O_RDWR | O_CREAT | O_APPEND, "a+b")
                              : OpenStream(path, O_WRONLY | O_CREAT | O_TRUNC, "wb");
    if (*file == nullptr) return kFacFileOperationFailed;
  }
  // A block of length 0 writes nothing, but the open above has already created the file, so an
  // empty download still leaves one.
  if (length != 0) {
    // The negative test comes first because the cast to size_t would turn -1 into a huge count.
    if (length < 0 || fwrite(data, 1, static_cast<size_t>(length), *file) != static_cast<size_t>(length)) {
      return kFacCannotWrite;
    }
  }
  return kFacNoError;
}
