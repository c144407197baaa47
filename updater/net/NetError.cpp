/*
 * Maps network result codes to fixed log texts and traces a failing code on its way back to the
 * caller.
 */
#include "updater/net/NetError.h"

#include "updater/core/Log.h"

namespace {

const char kSource[] = "net/NetCore";

// The code itself is the index, so the order must follow the NetError enum: entry 13 is the text
// of kNetFileNotFound. Entry 0 is null because success is not logged.
const char* const kTexts[] = {
    nullptr,
    "NetError: wrong network module usage detected",
    "NetError: generic internal error",
    "NetError: not enough free memory",
    "NetError: generic file i/o error",
    "NetError: not enough permissions for file i/o operation",
    "NetError: generic socket i/o error",
    "NetError: Can not establish connection",
    "NetError: server connection timed out",
    "NetError: url resolve error",
    "NetError: server authorization error",
    "NetError: generic protocol error",
    "NetError: either file input parameters are wrong, or server's info not match",
    "NetError: file not found on server",
    "NetError: canceled by external request",
};

}  // namespace

const char* NetErrorText(int code) {
  // kNetCanceled is the highest code with a text; a code added behind it needs a new entry and a
  // new bound here.
  if (code < 0 || code > kNetCanceled) return nullptr;
  return kTexts[code];
}

int ReportNetError(Log* log, int code) {
  if (code == kNetSuccess) return code;
  const char* text = NetErrorText(code);
  if (text) {
    TraceWrite(log, kSource, "%s", text);
  } else {
    TraceWrite(log, kSource, "Internal error! Wrong exit code %d specified (not included in NetError enum)",
               code);
  }
  return code;
}
