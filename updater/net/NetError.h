// NetError: the result codes of the network core and its transfers.
//
// Every operation of NetCore, netFTP and netSMB returns one of these codes
// (0 success). ReportNetError writes the code's fixed text as a trace line
// and hands the code back, so a caller can `return ReportNetError(log, r);`.
#ifndef UPDATER_NET_NETERROR_H
#define UPDATER_NET_NETERROR_H

class Log;

enum NetError {
  kNetSuccess = 0,
  kNetWrongUsage = 1,
  kNetInternal = 2,
  kNetNoMemory = 3,
  kNetFileIo = 4,
  kNetFilePermission = 5,
  kNetSocketIo = 6,
  kNetConnect = 7,
  kNetTimeout = 8,
  kNetResolve = 9,
  kNetAuthorization = 10,
  kNetProtocol = 11,
  kNetBadParameters = 12,
  kNetFileNotFound = 13,
  kNetCanceled = 14,
};

// The text of a code 1 to 14; NULL for 0 and for any other value.
const char* NetErrorText(int code);

// Writes the text of `code` through `log` (nothing for 0; a line naming the
// value for a number outside 0 to 14) and returns `code` unchanged.
int ReportNetError(Log* log, int code);

#endif  // UPDATER_NET_NETERROR_H
