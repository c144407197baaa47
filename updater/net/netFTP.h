// netFTP: the client side of FTP (RFC 959) for one file of an FTP source.
//
// Logs in with the NetCore's credentials or anonymously, switches to binary
// type, opens a passive data connection (falling back to active mode for the
// source when the passive connection times out) or an active one, continues
// a partial file with "REST", fetches the file with "RETR" and writes what
// arrives to the local target, reporting each block as progress.
//
// The control connection and its unread bytes belong to the NetCore's server
// record and outlive this object; a netFTP lives for one file.
//
// What a server can make it do is bounded: the data connection is made to or
// accepted from the control connection's peer only, a reply line is at most
// kMaxReplyLine bytes, a file never grows past NetCore::TransferLimit, and a
// user name, password or path holding CR, LF or NUL is refused before any
// command is sent.
#ifndef UPDATER_NET_NETFTP_H
#define UPDATER_NET_NETFTP_H

#include <cstdint>
#include <initializer_list>
#include <string>

#include "updater/net/NetTransfer.h"

class StdSocket;

// Password of an anonymous login when neither a password nor an identity
// text is set.
extern const char kDefaultFtpPassword[];

class netFTP : public NetTransfer {
 public:
  // Longest reply line accepted, without its CR LF.
  static const size_t kMaxReplyLine = 4096;
  // Longest multi-line reply accepted, all lines together.
  static const size_t kMaxReply = 65536;

  explicit netFTP(NetCore* core);
  ~netFTP() override;

  int GetFile() override;
  // Closes the data connection and the output file.
  void CloseFile() override;

  // Opens and logs in the control connection unless one is open.
  int OpenSession();
  // Closes the file and the data connection, sends "QUIT" (its reply is not
  // read as a result) and deletes the control socket. Nothing happens
  // without a control socket.
  void CloseSession();
  int Login();
  // One whole reply: a multi-line reply ("123-" ... "123 ") counts as one,
  // and `reply` is its last line. 0 for a positive reply; 13 for "550", 10
  // for "530", 11 for any other "4xx"/"5xx" and for a malformed reply.
  int ReadReply(std::string& reply);
  // Sends the command with its arguments (each after one blank) and reads
  // the reply; replyCode is its leading number (0 when none).
  int SendCommand(int& replyCode, const char* command, std::initializer_list<const char*> arguments = {});
  int EnterPassiveMode(bool& timedOut);
  int SendPort(StdSocket& listener);
  int StartTransfer(uint64_t& resumeOffset);

  // The password a login sends: the stored one, else the identity + "@",
  // else kDefaultFtpPassword.
  std::string LoginPassword() const;

 private:
  // One CR LF terminated line from the control connection, without CR LF.
  int ReadLine(std::string& line);
  // The NetError code of a short count from StdSocket::Send.
  static int SendFailure(int sent);
  bool PeerIsServer(StdSocket& socket);
  int WaitForDataConnection(StdSocket& listener);

  bool m_activeFallback;
};

#endif  // UPDATER_NET_NETFTP_H
