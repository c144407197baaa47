// Internal header of the engine facade (MoxAvEngine.cpp and
// MoxAvEngineCallbacks.cpp); do not include it elsewhere.
//
// INotification_libav turns the resource reports of the engine allocator,
// the file layer and the scanner into one cb_out_of_resource per resource
// between two resets, and tells whether the scan in progress has become
// unreliable. TPrivateImpl holds what the facade creates with its modules.
#ifndef ICAPSERVER_ENGINESERVICE_MOXAVENGINEIMP_H
#define ICAPSERVER_ENGINESERVICE_MOXAVENGINEIMP_H

#include <cstdint>
#include <vector>

#include "engine/moxio/IFile.h"
#include "engine/moxstd/moxmem.h"
#include "icapserver/engineservice/MoxAvEngine.h"
#include "icapserver/engineservice/verdict.h"

struct TResourceFlag {
  MoxAvEngine::ELimitedResource resource;
  uint32_t bit;
};

// The nine resources with their mark bits.
extern const TResourceFlag kResourceFlags[9];

class INotification_libav : public INotification_libmoxmem, public INotification_moxio {
 public:
  ~INotification_libav() override {}
  void OutOfResource(INotification_libmoxmem::EResource resource) override;
  void OutOfResource(INotification_moxio::EResource resource) override;
  // The scanner's code 578: 1 scan memory, 2 a write, 3 the stack limit.
  virtual void Basework_OutOfResource(int what);

  void BindTo(MoxAvEngine* engine) { engine_ = engine; }
  void Reset() { marks_ = 0; }
  // Sets the resource's mark; the first time, tells the bound facade.
  void CheckFlag(const TResourceFlag& flag);
  bool IsScanUnreliable() const { return (marks_ & (0x001 | 0x002 | 0x004 | 0x080 | 0x100)) != 0; }
  uint32_t Marks() const { return marks_; }

 private:
  MoxAvEngine* engine_ = nullptr;
  uint32_t marks_ = 0;
};

class MoxAvEngine::TPrivateImpl {
 public:
  ~TPrivateImpl() { VndDestroy(); }

  void VndInit(TMoxFileIO* io, const char* path);
  void VndDestroy();
  const void* const* Keys() const { return reinterpret_cast<const void* const*>(keys_.data()); }
  int KeyCount() const { return static_cast<int>(keys_.size()); }

  MoxAvEngine::TFileDescription description;
  INotification_libav notifier;
  TMoxVerdicts verdicts;
  uint32_t reserved = 0;

 private:
  // Each blob allocated with its exact size from the engine allocator; an
  // entry may stay null when memory ran out while copying.
  std::vector<uint8_t*> keys_;
};

#endif  // ICAPSERVER_ENGINESERVICE_MOXAVENGINEIMP_H
