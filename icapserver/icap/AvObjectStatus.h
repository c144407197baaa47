// The anti-virus status of a body object, shared by the ICAP layer (which
// stores it on each body object and derives a body's status from its parts)
// and the server side (which sets it from scan results and decides answers).
// Values 2, 3 and 4 are final.
//
// Public header: any component may include it.
#ifndef ICAPSERVER_ICAP_AVOBJECTSTATUS_H
#define ICAPSERVER_ICAP_AVOBJECTSTATUS_H

#include <cstdint>

namespace IcapServer {

enum AvObjectStatus : int32_t {
  AV_STATUS_NONE = 0,      // no status yet
  AV_STATUS_CHECKING = 1,  // handed over for scanning, not finished
  AV_STATUS_CHANGED = 2,   // cured: the answer carries the new content
  AV_STATUS_PASSED = 3,    // clean, let through, or passed unscanned
  AV_STATUS_DELETED = 4,   // blocked: the answer is the reply text
};

}  // namespace IcapServer

#endif  // ICAPSERVER_ICAP_AVOBJECTSTATUS_H
