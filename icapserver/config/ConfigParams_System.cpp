// The getters of ConfigParams whose values the system must confirm:
// addresses (resolver), accounts (password and group databases) and paths.
#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstring>

#include "icapserver/config/ConfigError.h"
#include "icapserver/config/ConfigParams.h"

namespace MoxConfig {

namespace {

// `address` must already be in network byte order, as inet_addr and the resolver deliver it; only
// the port is converted here. Zeroing first leaves no stray bytes in the padding.
sockaddr_in MakeAddress(in_addr_t address, uint16_t port) {
  sockaddr_in out;
  memset(&out, 0, sizeof(out));
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = address;
  out.sin_port = htons(port);
  return out;
}

}  // namespace

in_addr_t ConfigParams::Resolve(const std::string& host) const {
  const in_addr_t numeric = inet_addr(host.c_str());
  if (numeric != INADDR_NONE) return numeric;
  const hostent* entry = gethostbyname(host.c_str());
  // Only a 4-byte IPv4 entry with at least one address gets past this test. The copy below needs
  // Fail to leave the function, since `entry` may be null here.
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
      entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
    Fail(ConfigError::BAD_VALUE, "no such host found");
  }
  in_addr_t address;
  // The entry lives in storage that the resolver reuses on its next call, so the address is copied
  // out; the first one listed wins.
  memcpy(&address, entry->h_addr_list[0], sizeof(address));
  return address;
}

sockaddr_in ConfigParams::HostPort(const std::string& text, bool listen) {
  const std::string::size_type colon = text.find(':');
  const in_addr_t address = Resolve(text.substr(0, colon));
  if (!listen && address == 0) Fail(ConfigError::BAD_VALUE, "0.0.0.0 adress is prohibited");
  int port = 0;
  if (colon != std::string::npos) {
    port = Str_To_Int(text.substr(colon + 1), 10);
    if (port > 65535) Fail(ConfigError::BAD_VALUE, listen ? "invalid host humber" : "invalid port");
  }
  return MakeAddress(address, static_cast<uint16_t>(port));
}

sockaddr_in ConfigParams::GetIpPort(const std::string& key, const char* def, int index) {
  const std::string text = GetString(key, def, index);
  if (text.empty()) return MakeAddress(0, 0);
  return HostPort(text, false);
}

sockaddr_in ConfigParams::GetIpAddr(const std::string& key, const char* def, int index) {
  const std::string text = GetString(key, def, index);
  if (text.empty()) return MakeAddress(0, 0);
  const in_addr_t address = Resolve(text);
  if (address == 0) Fail(ConfigError::BAD_VALUE, "0.0.0.0 adress is prohibited");
  return MakeAddress(address, 0);
}

sockaddr_in ConfigParams::GetListenIpPort(const std::string& key, const char* def, int index) {
  return HostPort(GetString(key, def, index), true);
}

sockaddr_in ConfigParams::GetListenIpAddr(const std::string& key, const char* def, int index) {
  return MakeAddress(Resolve(GetString(key, def, index)), 0);
}

uint16_t ConfigParams::GetPort(const std::string& key, const char* def, int index) {
  const int port = Str_To_Int(GetString(key, def, index), 10);
  if (port < 1 || port > 65535) Fail(ConfigError::BAD_VALUE, "invalid port");
  return static_cast<uint16_t>(port);
}

int ConfigParams::GetPWDuser(const std::string& key, const char* def, int index) {
  const std::string name = GetString(key, def, index);
  if (name.empty()) return 0;
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) {
    endpwent();
    Fail(ConfigError::BAD_VALUE, " no such user : " + name + " found");
  }
  // The entry belongs to the password database code, so the id is taken before endpwent closes the
  // database. The failure path closes it too, before Fail.
  const int uid = static_cast<int>(entry->pw_uid);
  endpwent();
  return uid;
}

int ConfigParams::GetPWDgroup(const std::string& key, const char* def, int index) {
  const std::string name = GetString(key, def, index);
  if (name.empty()) return 0;
  const group* entry = getgrnam(name.c_str());
  if (entry == nullptr) Fail(ConfigError::BAD_VALUE, " no such group : " + name + " found");
  return static_cast<int>(entry->gr_gid);
}

std::string ConfigParams::GetExistingDir(const std::string& key, const char* def, int index) {
  const std::string path = GetString(key, def, index);
  // An empty path means "not set" and passes unchecked. GetExistingFile has no such exception:
  // stat fails on an empty path, so that getter reports an error.
  if (path.empty()) return path;
  struct stat info;
  // stat follows symbolic links, so a link to a directory is accepted. The mode is read only after
  // stat succeeds, as `info` is not filled in otherwise.
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    Fail(ConfigError::BAD_VALUE, "no such directory found");
  return path;
}

std::string ConfigParams::GetExistingFile(const std::string& key, const char* def, int index) {
  const std::string path = GetString(key, def, index);
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    Fail(ConfigError::BAD_VALUE, "no such file found");
  return path;
}

}  // namespace MoxConfig
