// netSMB: copies one file of a folder source (a local or mounted folder) into
// the download folder, continuing a partly copied target.
//
// Only a regular file is copied: a FIFO, device or folder at the source path
// is refused at once instead of blocking the updater. The copy never grows
// the target past the source's size as it was measured before the copy, nor
// past NetCore::TransferLimit.
#ifndef UPDATER_NET_NETSMB_H
#define UPDATER_NET_NETSMB_H

#include "updater/net/NetTransfer.h"

class netSMB : public NetTransfer {
 public:
  explicit netSMB(NetCore* core) : NetTransfer(core) {}

  // A NetError code: 13 when the source file is missing, 12 when its size
  // differs from the expected size or it is not a regular file.
  int GetFile() override;
};

#endif  // UPDATER_NET_NETSMB_H
