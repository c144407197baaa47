// MoxConfig::Config_Base: a storage that a configuration is read from into a
// parameter tree. `MoxConfig::ConfigIni` (INI files) is the only one.
#ifndef ICAPSERVER_CONFIG_CONFIG_BASE_H
#define ICAPSERVER_CONFIG_CONFIG_BASE_H

#include "icapserver/config/Params.h"

namespace MoxConfig {

class Config_Base {
 public:
  virtual ~Config_Base() = default;
  // Reads the storage into the tree; failures leave by exception.
  virtual void Load() = 0;
  // The root section of the tree, owned by the storage.
  virtual QVPARAM::Params* GetParams() = 0;
};

}  // namespace MoxConfig

#endif  // ICAPSERVER_CONFIG_CONFIG_BASE_H
