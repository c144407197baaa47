// The client of remote scanning daemons: a text protocol with numeric
// replies ("220 ...", "230 ..."), spoken over a UNIX stream socket or TCP.
//
// A session is one connection. It is driven by steps: sending a command,
// sending a file, reading reply text, reading the cured copy of an object.
// A synchronous session runs its steps until it is idle; an asynchronous
// one answers QVD_IN_PROGRESS at once and its owner runs one step with
// QvdSessionProcess whenever the socket is ready (reading while
// qvd_session_reading(), writing otherwise). Every answer is a QVD_* code;
// the result record of a scan holds the verdict and the reported names.
//
// A scan whose daemon answers an error code leaves the record's verdict 0
// but the session's result code non-zero: callers must look at
// qvd_session_result() before they trust the verdict.
//
// A session is used by one caller at a time. Public header of the engine
// service.
#ifndef ICAPSERVER_ENGINESERVICE_QVD_H
#define ICAPSERVER_ENGINESERVICE_QVD_H

#include <cstdint>
#include <string>

// Result codes.
enum : uint32_t {
  QVD_OK = 0,
  QVD_ENV_REFUSED = 0x80000001,   // ENV answered 501
  QVD_SCAN_ERROR = 0x80000002,    // reply 525
  QVD_TOO_LONG = 0x80000007,      // a command longer than the write buffer
  QVD_BAD_ARG = 0x80000008,       // bad address, path, record or file
  QVD_NO_MEMORY = 0x8000000E,
  QVD_IN_PROGRESS = 0x80000013,   // a command runs (answer of an asynchronous start)
  QVD_CONNECT = 0x80000015,       // socket, connect or unexpected greeting
  QVD_TIMEOUT = 0x80000016,
  QVD_READ = 0x80000017,          // read failure, peer closed, wait failure, line too long
  QVD_WRITE = 0x80000018,         // write failure, or data arrived while writing
  QVD_UNEXPECTED = 0x80000019,    // unexpected reply
  QVD_VERSION = 0x8000001A,       // greeting of another protocol version
  QVD_BUSY = 0x8000001B,          // greeting 401
  QVD_CURED_READ = 0x8000001C,    // copying a cured file: read
  QVD_CURED_OPEN = 0x8000001D,    // copying a cured file: open or rewind
  QVD_NO_TEMP = 0x8000001F,       // no temporary file for a cured copy
  QVD_SCAN_FAILED = 0x80000020,   // reply 532
  QVD_REFUSED = 0x80000021,       // greeting 402
  QVD_ENV_IGNORED = 0x80000022,   // ENV answered 202
};

// Verdicts of the protocol (reply codes 220 to 241).
enum : uint32_t {
  QVD_CLEAN = 0,
  QVD_INFECTED = 1,
  QVD_CURED = 2,
  QVD_NOT_CURED = 3,
  QVD_WARNING = 4,
  QVD_SUSPICIOUS = 5,
  QVD_PROTECTED = 6,
  QVD_CORRUPTED = 7,
  QVD_DELETED = 8,
  QVD_FAILED = 9,
  QVD_NO_ACTION = 10,
};

// Scan flags that choose option letters.
enum : uint32_t {
  QVD_FLAG_M = 0x2,
  QVD_FLAG_L = 0x4,
  QVD_NO_NAMES = 0x400000,  // do not collect the reported names
};

// One scan's outcome: the verdict and, per kind, the number of names
// reported and their text (each name followed by a line feed).
struct QvdResult {
  uint32_t verdict = 0;
  uint32_t infected_count = 0;   // reply 322
  uint32_t cured_count = 0;      // reply 323
  uint32_t warning_count = 0;    // reply 327
  uint32_t suspicion_count = 0;  // reply 328
  std::string infected;
  std::string cured;
  std::string warning;
  std::string suspicion;
};

// Receives the lines 321 to 330 of a scan: code and text.
typedef void (*QvdLineCallback)(uint32_t code, const char* text);

struct qvd_session_s;

qvd_session_s* QvdCreateSession(int buffer_size, int timeout1, int timeout2, int asynchronous);
// `address`: "/path" of a UNIX socket, or "host[:port]" (port 9001 unless
// given). Waits for the greeting, also on an asynchronous session.
uint32_t QvdConnect(const char* address, int connect_timeout, qvd_session_s* session);
uint32_t QvdScanFile(qvd_session_s* session, const char* path, QvdResult* result, uint32_t flags,
                     QvdLineCallback callback);
uint32_t QvdCleanupResult(QvdResult* result);
uint32_t QvdPing(qvd_session_s* session);
uint32_t QvdSessionClose(qvd_session_s* session);
uint32_t QvdSendEnvelopeInfo(qvd_session_s* session, char kind, const char* value);
// Runs the current step once; 0 when idle.
uint32_t QvdSessionProcess(qvd_session_s* session);
uint32_t QvdSessionDestroy(qvd_session_s* session);

// The session's socket, -1 before a connection.
int qvd_session_fd(const qvd_session_s* session);
// A command is in progress.
bool qvd_session_busy(const qvd_session_s* session);
// The step waits to read (else it waits to write).
bool qvd_session_reading(const qvd_session_s* session);
// The result code of the last command.
uint32_t qvd_session_result(const qvd_session_s* session);

// The option letters of a scan command for these flags.
std::string QvdOptionLetters(uint32_t flags);
// The name of the cured copy's temporary file is chosen at random; a folder
// in which no new file opens gives up after this many names.
const int kQvdTempAttempts = 100;

#endif  // ICAPSERVER_ENGINESERVICE_QVD_H
