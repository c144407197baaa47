// IcapServer::IcapConfig_I: the server's configuration, the loaded
// `MoxConfig::Config` together with the path of the file it came from. The
// loader leaves the path empty; the program entry fills it after a
// successful load. Shared read-only through `IcapServer::Config`.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_ICAPCONFIG_H
#define ICAPSERVER_SERVER_ICAPCONFIG_H

#include <string>

#include "icapserver/config/Config.h"

namespace IcapServer {

class IcapConfig_I : public MoxConfig::Config {
 public:
  IcapConfig_I(MoxConfig::ConfigTypes type, const char* path, bool validate) : Config(type, path, validate) {}
  ~IcapConfig_I() override;

  std::string config_path;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_ICAPCONFIG_H
