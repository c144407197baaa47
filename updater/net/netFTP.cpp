/*
 * Downloads one file over FTP and keeps the logged-in control connection for the next one. GetFile
 * checks the texts that go into commands, opens or reuses the session, lets StartTransfer set up a
 * data connection and send RETR, then copies blocks from the data socket to the local file. The
 * control socket, the data socket and reply bytes not yet consumed live in the NetCore's m_server,
 * so they outlast a single call. Each command's reply must be read before the next command goes
 * out, or later replies would be matched to the wrong command. RETR has two replies: StartTransfer
 * reads the first, GetFile the second once the data connection closes.
 */
#include "updater/net/netFTP.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "updater/core/Log.h"
#include "updater/core/Message.h"
#include "updater/net/NetCore.h"
#include "updater/net/NetError.h"
#include "updater/net/StdSocket.h"

// Last choice of LoginPassword, sent when neither a password nor a server identity is set.
const char kDefaultFtpPassword[] = "ZolFetcher_Wisp@";

namespace {

const char kSource[] = "net/netFTP";
const int kControlBlock = 1024;
const int kDataBlock = 102400;

// CR or LF would end the command early and let the text add commands of its
// own; NUL cuts the text short.
bool HasLineBreakOrNul(const std::string& text) {
  // The explicit length 3 is needed: built from the literal alone, the string would stop at its
  // NUL and the search would miss that character.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The size test comes first so that a short line is never indexed past its end. The casts matter
// because isdigit is undefined for negative char values, which a server can send as bytes above
// 127.
bool IsReplyCode(const std::string& line) {
  return line.size() >= 3 && isdigit(static_cast<unsigned char>(line[0])) &&
         isdigit(static_cast<unsigned char>(line[1])) && isdigit(static_cast<unsigned char>(line[2]));
}

// The NetError code of a failed socket read.
int ReadFailure(int r) {
  // A read on the data connection reports a cancel with a code of its own, so both cancel codes
  // are mapped here. Whatever is not a cancel or a time-out, a close by the peer included, becomes
  // kNetSocketIo.
  if (r == kSockCancelled || r == kSockCancelling) return kNetCanceled;
  if (r == kSockTimeout || r == kSockTryAgain) return kNetTimeout;
  return kNetSocketIo;
}

}  // namespace

// StartTransfer sets m_activeFallback after a passive connection timed out; from then on this
// object's transfers start in active mode.
netFTP::netFTP(NetCore* core) : NetTransfer(core), m_activeFallback(false) {}

netFTP::~netFTP() {}

// Ends the transfer but leaves the control connection open, so another file can follow on the same
// login.
void netFTP::CloseFile() {
  CloseDataConnection();
  CloseLocalFile();
}

// Takes the result of a send that did not match the command's length. That may be a negative code
// or a short count: 4 of the 6 bytes of PASV and its line end gives kNetSocketIo, as the server
// then holds only part of a command.
int netFTP::SendFailure(int sent) {
  if (sent == kSockCancelled) return kNetCanceled;
  if (sent == kSockTimeout || sent == kSockTryAgain) return kNetTimeout;
  return kNetSocketIo;
}

// GetFile runs its line-break check on this result and Login sends it, so the text checked is the
// text used, whichever of the three sources supplies it.
std::string netFTP::LoginPassword() const {
  if (!m_core->m_credentials.password.empty()) return m_core->m_credentials.password;
  if (!m_core->m_server.identity.empty()) return m_core->m_server.identity + "@";
  return kDefaultFtpPassword;
}

// Returns the next line without its CR LF. One Receive may bring several lines; the rest stays in
// replyBuffer for the next call, so that buffer must be cleared whenever the control connection is
// replaced.
int netFTP::ReadLine(std::string& line) {
  NetServerInfo& server = m_core->m_server;
  std::string& buffer = server.replyBuffer;
  std::string::size_type end;
  // Received bytes count too: NUL bytes are dropped and never fill the buffer.
  size_t received = 0;
  // The buffer is searched before each read, so a line that has already arrived is returned
  // without waiting on the socket.
  while ((end = buffer.find("\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxReplyLine || received > kMaxReplyLine) {
      TraceWrite(m_log, kSource, "FTP response line longer than %u bytes received from server",
                 static_cast<unsigned>(kMaxReplyLine));
      return kNetProtocol;
    }
    char block[kControlBlock];
    int r = server.control->Receive(block, sizeof(block), 0, false);
    if (r < 1) {
      TraceWrite(m_log, kSource, "Check FTP response failed: '%s'", SocketErrorText(r).c_str());
      return ReadFailure(r);
    }
    received += static_cast<size_t>(r);
    // Appends only up to the first NUL of the block; what follows it in the same block is dropped
    // too. A read of 'ab', NUL, 'cd' adds 2 bytes to the buffer but 5 to received.
    buffer.append(block, strnlen(block, static_cast<size_t>(r)));
  }
  // The limit inside the loop is tested only before another read, so the block that completes an
  // overlong line gets past it. This test catches that line.
  if (end > kMaxReplyLine) {
    TraceWrite(m_log, kSource, "FTP response line longer than %u bytes received from server",
               static_cast<unsigned>(kMaxReplyLine));
    return kNetProtocol;
  }
  line = buffer.substr(0, end);
  // The 2 removes the CR LF as well: with '230 ok', CR LF, '331' in the buffer, end is 6, 8 bytes
  // go and '331' remains.
  buffer.erase(0, end + 2);
  return kNetSuccess;
}

// Reads one whole reply and hands back its last line. The reply stays empty when reading fails,
// but is filled in for a 4xx or 5xx answer, so SendCommand can still report the code beside the
// error.
int netFTP::ReadReply(std::string& reply) {
  reply.clear();
  if (!m_core->m_server.control) {
    TraceWrite(m_log, kSource, "Unable to check FTP response: bad FTP control connection socket");
    return kNetInternal;
  }
  std::string line;
  int r = ReadLine(line);
  if (r != kNetSuccess) return r;
  // A shorter line cannot hold a code. The test also guarantees that reply[0] exists further down.
  if (line.size() < 3) {
    TraceWrite(m_log, kSource, "Bad size for FTP response code received from server: '%s'", line.c_str());
    return kNetProtocol;
  }
  TraceWrite(m_log, kSource, "FTP response from server received: '%s'", line.c_str());
  if (IsReplyCode(line) && line.size() > 3 && line[3] == '-') {
    // A multi-line reply ends with the line that repeats its code followed
    // by a blank (or by nothing).
    const std::string code = line.substr(0, 3);
    // ReadLine limits a single line; total limits the text of all lines of the reply together.
    size_t total = line.size();
    for (;;) {
      r = ReadLine(line);
      if (r != kNetSuccess) return r;
      TraceWrite(m_log, kSource, "FTP response from server received: '%s'", line.c_str());
      // After '230-Welcome', the line '230-more' goes on and '230 Done' ends the reply. On a line
      // shorter than three characters compare just reports a difference, so a match proves that
      // three are there and line[3] is read only when a fourth exists.
      if (line.compare(0, 3, code) == 0 && (line.size() == 3 || line[3] == ' ')) break;
      total += line.size();
      if (total > kMaxReply) {
        TraceWrite(m_log, kSource, "FTP multi-line response longer than %u bytes received from server",
                   static_cast<unsigned>(kMaxReply));
        return kNetProtocol;
      }
    }
  }
  reply = line;
  // Only the first character decides failure. Other replies, 1xx and 3xx among them, count as
  // success, and a caller that needs more looks at the code itself, as Login does for 331.
  if (reply[0] == '4' || reply[0] == '5') {
    if (reply.compare(0, 3, "550") == 0) return kNetFileNotFound;
    if (reply.compare(0, 3, "530") == 0) return kNetAuthorization;
    return kNetProtocol;
  }
  return kNetSuccess;
}

// Sends one command and waits for its reply. On '530 Login incorrect' it returns kNetAuthorization
// with replyCode 530; replyCode is 0 when no reply could be read. Arguments go out as given, so
// the caller must have ruled out CR, LF and NUL, as GetFile does for the login texts.
int netFTP::SendCommand(int& replyCode, const char* command, std::initializer_list<const char*> arguments) {
  replyCode = 0;
  StdSocket* control = m_core->m_server.control;
  if (!control) {
    TraceWrite(m_log, kSource, "Unable to send FTP command, because control socket is closed");
    return kNetInternal;
  }
  std::string line = command;
  for (const char* argument : arguments) {
    line += ' ';
    line += argument ? argument : "";
  }
  // The password stays out of the log.
  const std::string shown = strcmp(command, "PASS") == 0 ? std::string("PASS ****") : line;
  TraceWrite(m_log, kSource, "Sending FTP command '%s'", shown.c_str());
  // Added after the log text was taken, so the trace stays on one line. The two bytes count in the
  // length the send result is compared with.
  line += "\r\n";
  int sent = control->Send(line.data(), static_cast<int>(line.size()), 0);
  if (sent != static_cast<int>(line.size())) return SendFailure(sent);
  std::string reply;
  int r = ReadReply(reply);
  replyCode = atoi(reply.c_str());
  if (r != kNetSuccess)
    TraceWrite(m_log, kSource, "FTP response check failed while sending command to FTP server");
  return r;
}

// A control socket that is already there counts as a logged-in session and is reused. This holds
// because each failure below deletes the socket again, so the pointer stays set only after Login
// succeeded.
int netFTP::OpenSession() {
  int r = AskContinue();
  if (r != kNetSuccess) return r;
  NetServerInfo& server = m_core->m_server;
  if (server.control) return kNetSuccess;
  server.control = new (std::nothrow) StdSocket(m_core);
  if (!server.control) return kNetNoMemory;
  // Bytes left from an earlier connection would otherwise be read as the new server's greeting.
  server.replyBuffer.clear();
  if (!server.control->Create()) {
    TraceWrite(m_log, kSource, "Failed to create socket");
    delete server.control;
    server.control = nullptr;
    return kNetSocketIo;
  }
  r = Login();
  if (r != kNetSuccess) {
    TraceWrite(m_log, kSource, "Unable to open ftp session to %s", server.host.c_str());
    delete server.control;
    server.control = nullptr;
    server.replyBuffer.clear();
    return r;
  }
  return kNetSuccess;
}

// The transfer is closed first, then QUIT is sent and its reply awaited. The result is ignored,
// because the control socket is deleted either way.
void netFTP::CloseSession() {
  CloseFile();
  NetServerInfo& server = m_core->m_server;
  if (!server.control) return;
  int replyCode = 0;
  SendCommand(replyCode, "QUIT");
  delete server.control;
  server.control = nullptr;
  server.replyBuffer.clear();
}

// Runs on a created but unconnected control socket; OpenSession discards that socket when this
// fails. Port 0 stands for 21, and an empty user name logs in as 'anonymous'.
int netFTP::Login() {
  NetServerInfo& server = m_core->m_server;
  const uint16_t port = server.port != 0 ? server.port : 21;
  const std::string login =
      m_core->m_credentials.user.empty() ? std::string("anonymous") : m_core->m_credentials.user;
  TraceWrite(m_log, kSource, "Connecting to ftp: %s:%i using login '%s'", DottedIPv4(server.address).c_str(),
             port, login.c_str());
  int connected = server.control->Connect(server.address, port, false);
  // A cancel and an unresolved name keep their own results; a plain failure (0) and a time-out
  // (-3) both become kNetConnect.
  if (connected < 1) {
    if (connected == kSockCancelled) return kNetCanceled;
    TraceWrite(m_log, kSource, "Failed to connect to %s", server.host.c_str());
    return connected == kSockNotResolved ? kNetResolve : kNetConnect;
  }
  // The server speaks first. Without taking its greeting here, the reply to USER would be mistaken
  // for it and each later reply would be off by one.
  std::string greeting;
  int r = ReadReply(greeting);
  if (r != kNetSuccess) {
    TraceWrite(m_log, kSource, "Failed to open FTP session, FTP response check failed");
    return r;
  }
  int replyCode = 0;
  r = SendCommand(replyCode, "USER", {login.c_str()});
  if (r != kNetSuccess) {
    TraceWrite(m_log, kSource, "Error on command 'user %s', response: %d", login.c_str(), replyCode);
    return r;
  }
  // 331 asks for a password. A server that accepts the name alone, for example with 230, gets no
  // PASS.
  if (replyCode == 331) {
    const std::string password = LoginPassword();
    r = SendCommand(replyCode, "PASS", {password.c_str()});
    if (r != kNetSuccess) {
      TraceWrite(m_log, kSource, "Error on command FTP command PASS'");
      return r;
    }
  }
  // Binary type: in text mode the server may convert line ends, which would damage the file and
  // make byte offsets for REST unreliable.
  r = SendCommand(replyCode, "TYPE", {"I"});
  if (r != kNetSuccess) {
    TraceWrite(m_log, kSource, "Error on FTP command TYPE");
    return r;
  }
  return kNetSuccess;
}

// Asks the server for a port and connects to it. Only a connect that timed out sets timedOut,
// which StartTransfer takes as the sign to try active mode; other failures end the transfer. After
// a failure server.data may still hold a socket, which the callers close.
int netFTP::EnterPassiveMode(bool& timedOut) {
  timedOut = false;
  NetServerInfo& server = m_core->m_server;
  TraceWrite(m_log, kSource, "Sending FTP command 'PASV'");
  int sent = server.control->Send("PASV\r\n", 6, 0);
  if (sent != 6) {
    TraceWrite(m_log, kSource, "Error while sending 'PASV' FTP command, result %d", sent);
    return SendFailure(sent);
  }
  std::string reply;
  if (ReadReply(reply) != kNetSuccess) {
    TraceWrite(m_log, kSource, "FTP command 'PASV' failed");
    return kNetProtocol;
  }
  std::string::size_type open = reply.find('(');
  if (open == std::string::npos) {
    TraceWrite(m_log, kSource, "Expected symbol '(' in FTP response for 'PASV' command");
    return kNetProtocol;
  }
  // The port is read from the end of the list. For '(h1,h2,h3,h4,19,137)' the last two commas
  // enclose 19, sscanf stops at the bracket after 137, and the port is 19 * 256 + 137 = 5001. The
  // text before the second-last comma is the address.
  const std::string numbers = reply.substr(open + 1);
  std::string::size_type last = numbers.rfind(',');
  if (last == std::string::npos) {
    TraceWrite(m_log, kSource, "Expected symbol ',' in FTP response for 'PASV' command");
    return kNetProtocol;
  }
  // With the only comma at position 0, last - 1 would wrap round to npos and rfind would find the
  // same comma again, counting it twice.
  std::string::size_type secondLast = last == 0 ? std::string::npos : numbers.rfind(',', last - 1);
  if (secondLast == std::string::npos) {
    TraceWrite(m_log, kSource, "Expected 2 ',' symbols in FTP response for 'PASV' command");
    return kNetProtocol;
  }
  int p1 = 0;
  int p2 = 0;
  if (sscanf(numbers.c_str() + secondLast + 1, "%d,%d", &p1, &p2) != 2) {
    TraceWrite(m_log, kSource, "Failed to extract port string from 'PASV' FTP command response");
    return kNetProtocol;
  }
  const uint16_t port = static_cast<uint16_t>(p1 * 256 + p2);
  std::string announced = numbers.substr(0, secondLast);
  for (char& c : announced) {
    if (c == ',') c = '.';
  }
  // 15 is the longest dotted IPv4 text: four groups of three digits and three dots.
  if (announced.empty() || announced.size() > 15) {
    TraceWrite(m_log, kSource, "Address retrieved has invalid length %d", static_cast<int>(announced.size()));
    return kNetProtocol;
  }
  // The data connection goes to the host the control connection reached,
  // whatever address the reply names: a reply may not send the updater to
  // another host.
  const std::string peer = DottedIPv4(server.address);
  if (announced != peer) {
    TraceWrite(m_log, kSource, "Server announced data address '%s', using the control connection's peer",
               announced.c_str());
  }
  TraceWrite(m_log, kSource, "Using IP address for data connection: '%s:%d'", peer.c_str(), port);
  // Owned by server.data from here on, so the error returns below need not delete it.
  server.data = new (std::nothrow) StdSocket(m_core);
  if (!server.data) return kNetNoMemory;
  if (!server.data->Create()) {
    TraceWrite(m_log, kSource, "Unable to create data socket");
    return kNetSocketIo;
  }
  int connected = server.data->Connect(server.address, port, true);
  if (connected == 1) return kNetSuccess;
  if (connected == kSockCancelling) {
    CloseDataConnection();
    connected = kSockCancelled;
  }
  if (connected == kSockCancelled) return kNetCanceled;
  if (connected == kSockNotResolved) return kNetResolve;
  if (connected == kSockTimeout) {
    timedOut = true;
    return kNetTimeout;
  }
  // Reported as a time-out but without timedOut, so it does not trigger the switch to active mode.
  if (connected == kSockTryAgain) return kNetTimeout;
  TraceWrite(m_log, kSource, "Unable to establish data connection to %s", server.host.c_str());
  return kNetConnect;
}

// Prepares active mode: the listener is bound to the local address of the control connection,
// which is the one the server is already talking to. It must be listening before PORT is sent,
// since the server may connect at any time after that.
int netFTP::SendPort(StdSocket& listener) {
  char address[64];
  int length = sizeof(address);
  uint16_t port = 0;
  if (!m_core->m_server.control->GetOwnAddress(address, length, port)) return kNetInternal;
  if (length == 0 || length >= 16) {
    TraceWrite(m_log, kSource, "Unable to determine own IP address: '%s'", length == 0 ? "(null)" : address);
    return kNetInternal;
  }
  TraceWrite(m_log, kSource, "CC socket: %s:%d", address, port);
  if (!listener.BindAddress(address)) {
    TraceWrite(m_log, kSource, "Error: unable to bind DC socket");
    return kNetProtocol;
  }
  char own[64];
  int ownLength = sizeof(own);
  uint16_t listenPort = 0;
  // BindAddress lets the system pick a free port, so the number has to be read back before it can
  // be announced.
  if (!listener.GetOwnAddress(own, ownLength, listenPort) || ownLength == 0 || listenPort == 0)
    return kNetInternal;
  if (!listener.Listen(1)) {
    TraceWrite(m_log, kSource, "Unable to listen on server socket for active ftp connection on port %i",
               listenPort);
    return kNetSocketIo;
  }
  TraceWrite(m_log, kSource, "Server socket is listening on port %i", listenPort);
  std::string commaAddress = address;
  for (char& c : commaAddress) {
    if (c == '.') c = ',';
  }
  char command[1024];
  // PORT wants commas for dots and the port as high and low byte: 5001 gives 5001 >> 8 = 19 and
  // 5001 & 0xFF = 137, the reverse of the sum in EnterPassiveMode.
  snprintf(command, sizeof(command), "PORT %s,%u,%u", commaAddress.c_str(),
           static_cast<unsigned>(listenPort >> 8), static_cast<unsigned>(listenPort & 0xFF));
  TraceWrite(m_log, kSource, "Sending PORT command: '%s'", command);
  std::string line = std::string(command) + "\r\n";
  int sent = m_core->m_server.control->Send(line.data(), static_cast<int>(line.size()), 0);
  if (sent != static_cast<int>(line.size())) return SendFailure(sent);
  std::string reply;
  if (ReadReply(reply) != kNetSuccess) {
    TraceWrite(m_log, kSource, "FTP command 'PORT' failed");
    return kNetProtocol;
  }
  return kNetSuccess;
}

// Any host that reaches the listening port could connect, so the peer's address must equal the
// server's. The port is only logged, and a peer whose address cannot be read is refused.
bool netFTP::PeerIsServer(StdSocket& socket) {
  char peer[64];
  int length = sizeof(peer);
  uint16_t port = 0;
  if (!socket.GetPeerAddress(peer, length, port)) return false;
  if (DottedIPv4(m_core->m_server.address) == peer) return true;
  TraceWrite(m_log, kSource, "Refused data connection from %s:%u: not the FTP server's address", peer,
             static_cast<unsigned>(port));
  return false;
}

// Polls the listener until the server connects, the time-out passes or a cancel comes. A
// connection from another host is deleted and the wait goes on. The accepted socket passes to
// server.data.
int netFTP::WaitForDataConnection(StdSocket& listener) {
  NetServerInfo& server = m_core->m_server;
  const time_t start = time(nullptr);
  long waited = 0;
  while (waited < m_core->GetTimeout()) {
    // A null result is judged by errno just below, so no call that could change errno may come
    // between.
    StdSocket* accepted = listener.Accept();
    if (accepted) {
      if (PeerIsServer(*accepted)) {
        server.data = accepted;
        break;
      }
      delete accepted;
    } else if (errno != EAGAIN && errno != EINTR) {
      // A real accept error ends the wait early; server.data is still null, so the test after the
      // loop reports the failure.
      break;
    } else {
      TraceWrite(m_log, kSource,
                 "Unable to start transfer: failed to accept ftp server's connection, sleeping");
    }
    // Accept returns at once when nobody waits, so this pause of one millisecond keeps the loop
    // from spinning.
    usleep(1000);
    int r = AskContinue();
    if (r != kNetSuccess) return r;
    waited = static_cast<long>(time(nullptr) - start);
  }
  if (!server.data) {
    TraceWrite(m_log, kSource,
               "Error: unable to accept server connection to our port. Waited %i of %i seconds",
               static_cast<int>(waited), m_core->GetTimeout());
    return kNetProtocol;
  }
  TraceWrite(m_log, kSource, "FTP data connection (active mode) ready. Waited %i of %i seconds",
             static_cast<int>(waited), m_core->GetTimeout());
  return kNetSuccess;
}

// Needs an open control connection and no data connection. The data channel is arranged first,
// then REST, then RETR. resumeOffset goes in as the wanted start and comes back as the start in
// use, so the caller must open its file by the returned value.
int netFTP::StartTransfer(uint64_t& resumeOffset) {
  NetServerInfo& server = m_core->m_server;
  if (!server.control) {
    TraceWrite(m_log, kSource, "Error: command socket is null");
    return kNetInternal;
  }
  if (server.data) {
    TraceWrite(m_log, kSource, "Error: data socket is not null");
    return kNetInternal;
  }
  BuildRemotePath(false);
  // Must stay alive until WaitForDataConnection has accepted from it. It closes on return, while
  // the accepted connection is a socket of its own.
  StdSocket listener(m_core);

  // After one passive time-out, later transfers go straight to active mode instead of waiting
  // through it again.
  if (m_activeFallback && server.protocol == kProtocolPassiveFtp) server.protocol = kProtocolActiveFtp;
  if (server.protocol == kProtocolPassiveFtp) {
    bool timedOut = false;
    int r = EnterPassiveMode(timedOut);
    if (r != kNetSuccess) {
      if (!timedOut) return r;
      TraceWrite(m_log, kSource,
                 "FTP passive mode failed (are we behind firewall?), switching to active mode");
      // The socket of the failed attempt has to go: WaitForDataConnection takes a non-null
      // server.data as proof that the server connected.
      CloseDataConnection();
      // This change makes the active branch below run within the same call.
      server.protocol = kProtocolActiveFtp;
      m_activeFallback = true;
    }
  }
  if (server.protocol == kProtocolActiveFtp) {
    if (!listener.Create()) {
      TraceWrite(m_log, kSource, "Unable to create server socket for active ftp data connection");
      return kNetSocketIo;
    }
    int r = SendPort(listener);
    if (r != kNetSuccess) return r;
  } else if (server.protocol != kProtocolPassiveFtp) {
    TraceWrite(m_log, kSource,
               "Error: wrong protocol information used (neither passive nor active ftp mode)");
    return kNetWrongUsage;
  }

  // REST applies to the transfer command that follows it, so nothing may be sent between it and
  // RETR. A start at 0 needs no REST.
  if (resumeOffset != 0) {
    char command[64];
    snprintf(command, sizeof(command), "REST %llu", static_cast<unsigned long long>(resumeOffset));
    TraceWrite(m_log, kSource, "Sending FTP command '%s'", command);
    std::string line = std::string(command) + "\r\n";
    int sent = server.control->Send(line.data(), static_cast<int>(line.size()), 0);
    if (sent != static_cast<int>(line.size())) return SendFailure(sent);
    std::string reply;
    int r = ReadReply(reply);
    if (r != kNetSuccess) {
      TraceWrite(m_log, kSource,
                 "FTP command retError on command 'REST', thus download without reggeting will be used, "
                 "response: %d",
                 0);
      // A refused REST does not end the transfer: the file comes from its first byte, and the 0
      // tells GetFile to write from there.
      resumeOffset = 0;
    }
  }

  TraceWrite(m_log, kSource, "Sending FTP command 'RETR %s'", m_remotePath.c_str());
  std::string line = "RETR " + m_remotePath + "\r\n";
  int sent = server.control->Send(line.data(), static_cast<int>(line.size()), 0);
  if (sent != static_cast<int>(line.size())) return SendFailure(sent);
  std::string reply;
  int r = ReadReply(reply);
  if (r != kNetSuccess) {
    TraceWrite(m_log, kSource, "Failed to check response on FTP command 'RETR'");
    return r;
  }
  // A passive connection is already up. In active mode the server may have connected before or
  // after its reply; the listen queue holds an early connection until Accept takes it.
  if (server.protocol == kProtocolPassiveFtp) return kNetSuccess;
  return WaitForDataConnection(listener);
}

// Success needs both ends of the transfer: the server closing the data connection and a good final
// reply on the control connection.
int netFTP::GetFile() {
  int r = AskContinue();
  if (r != kNetSuccess) return r;
  NetServerInfo& server = m_core->m_server;
  NetFileState& file = m_core->m_file;
  if (server.protocol != kProtocolActiveFtp && server.protocol != kProtocolPassiveFtp) {
    TraceWrite(
        m_log, kSource,
        "FTP get file error: wrong protocol information used (neither passive nor active ftp protocol)");
    return kNetWrongUsage;
  }
  // The path is built and checked before OpenSession, so an unusable text is refused before a
  // single command is sent.
  BuildRemotePath(false);
  if (HasLineBreakOrNul(m_core->m_credentials.user) || HasLineBreakOrNul(LoginPassword()) ||
      HasLineBreakOrNul(m_remotePath)) {
    TraceWrite(m_log, kSource,
               "FTP get file error: user name, password or path of file '%s' holds CR, LF or NUL",
               file.remoteName.c_str());
    return kNetBadParameters;
  }
  BuildLocalPath();
  r = OpenSession();
  if (r != kNetSuccess) {
    TraceWrite(m_log, kSource, "FTP get file error: initing ftp session, error %d", r);
    return r;
  }

  // A copy, since StartTransfer may set it to 0; file.resumeOffset keeps the requested value.
  uint64_t offset = file.resumeOffset;
  r = StartTransfer(offset);
  if (r != kNetSuccess) {
    // A data socket left behind would make the next StartTransfer fail at its test for a non-null
    // server.data.
    CloseDataConnection();
    TraceWrite(m_log, kSource,
               "FTP get file error: start data transfer failed on file '%s', path '%s', size %llu, error %d",
               file.remoteName.c_str(), file.remoteFolder.c_str(), static_cast<unsigned long long>(offset),
               r);
    return r;
  }

  static const TargetTexts kTargetTexts = {
      kSource, "FTP get file error: failed to open target file '%s', last error %d",
      "FTP get file error: failed to open target file '%s' in 'r+bc' mode, last error %d",
      "FTP get file error: failed to seed to %llu position on file '%s', last error %d"};
  // Reached only once the server has accepted RETR, so a file it does not have (550) returns
  // before the local target is opened.
  r = OpenLocalTarget(file, offset, m_localPath, kTargetTexts);
  if (r != kNetSuccess) return r;

  const uint64_t limit = m_core->TransferLimit();
  std::vector<char> block(kDataBlock);
  uint64_t total = 0;
  for (;;) {
    if (!server.data) {
      TraceWrite(m_log, kSource, "FTP get file error: socket already deleted");
      return kNetInternal;
    }
    int n = server.data->Receive(block.data(), kDataBlock, 0, true);
    // In FTP the end of the file is marked by closing the data connection, which looks the same
    // when a transfer breaks off. The second reply tells them apart: 226 is success, while 426
    // makes ReadReply return an error.
    if (n == kSockRemoteClosed) {
      std::string reply;
      r = ReadReply(reply);
      if (r != kNetSuccess) {
        TraceWrite(m_log, kSource, "FTP data connection closed by remote peer with error");
        return r;
      }
      CloseDataConnection();
      fflush(file.output);
      file.CloseOutput();
      return kNetSuccess;
    }
    if (n == kSockCancelling) {
      CloseDataConnection();
      n = kSockCancelled;
    }
    if (n == kSockCancelled) {
      TraceWrite(m_log, kSource, "FTP get file error: request cancelled on socket layer");
      return kNetCanceled;
    }
    if (n < 1) {
      TraceWrite(m_log, kSource,
                 "FTP get file error: download breaked with error. cb = %i, size = %llu, error %s", n,
                 static_cast<unsigned long long>(total), SocketErrorText(n).c_str());
      fflush(file.output);
      file.CloseOutput();
      CloseDataConnection();
      return (n == kSockTimeout || n == kSockTryAgain) ? kNetTimeout : kNetSocketIo;
    }
    // The limit covers the whole file, the resumed part included, and is tested before writing.
    // With offset 1000, total 500 and limit 2000, a block of 500 passes and one of 501 is refused
    // unwritten.
    if (offset + total + static_cast<uint64_t>(n) > limit) {
      TraceWrite(m_log, kSource,
                 "FTP get file error: server sends more than the %llu bytes expected of file '%s'",
                 static_cast<unsigned long long>(limit), file.remoteName.c_str());
      fflush(file.output);
      file.CloseOutput();
      CloseDataConnection();
      return kNetBadParameters;
    }
    Message progress(n, "");
    // Progress is reported before the block is written, and any answer but kNetSuccess counts as a
    // cancel, leaving this block out of the file.
    if (ReportProgress(progress) != kNetSuccess) return kNetCanceled;
    // Written as one item of n bytes, so a partial write returns 0 and is caught. n is at least 1
    // here, which matters because an item of size 0 would return 0 as well.
    if (fwrite(block.data(), static_cast<size_t>(n), 1, file.output) != 1) {
      TraceWrite(m_log, kSource, "FTP get file error: write error occured to file '%s', last error %d",
                 file.remoteName.c_str(), errno);
      TraceWrite(m_log, kSource,
                 "FTP get file error: download breaked with error. cb = %i, size = %llu, error %s", n,
                 static_cast<unsigned long long>(total), SocketErrorText(n).c_str());
      file.CloseOutput();
      CloseDataConnection();
      return kNetFileIo;
    }
    // Raised only after the write, so the totals in the traces leave out the block that failed.
    total += static_cast<uint64_t>(n);
  }
}
