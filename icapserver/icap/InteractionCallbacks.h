// ICAP_Parser::InteractionCallbacks: what the parser of one connection asks
// of the server side. The parser asks whether a message's body is scanned at
// all (isFiltered), hands over a complete body for scanning (CheckFile) or a
// body that passes unscanned (FilterFile). The server side itself calls
// statusChanged when the anti-virus status of one of the connection's body
// objects became final, and ResetParser when the connection goes away; after
// that, statusChanged does nothing, so a late scan result never reaches a
// closed connection.
//
// Held by shared pointer: by the parser, by the connection glue that
// implements it and by every scan object made for the connection, so it can
// outlive the connection. Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_INTERACTIONCALLBACKS_H
#define ICAPSERVER_ICAP_INTERACTIONCALLBACKS_H

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "icapserver/icap/IcapTypes.h"

namespace ICAP_Parser {

class QV_ICAP_Message;
class QV_Object_Stream;

class InteractionCallbacks {
 public:
  virtual ~InteractionCallbacks() {}
  // Scan this body object on behalf of this message; the verdict arrives
  // later as the body object's anti-virus status.
  virtual void CheckFile(const boost::shared_ptr<QV_ICAP_Message>& message,
                         const boost::shared_ptr<QV_Object_Stream>& body) = 0;
  // A body object of this connection reached a final status: analyse the
  // input again and write what became ready.
  virtual void statusChanged() = 0;
  // The connection is going away.
  virtual void ResetParser() = 0;
  // True when the message's body passes without scanning. Otherwise
  // `max_size` receives the largest body length that is still scanned
  // (0: no limit).
  virtual bool isFiltered(FilteringData& data, int64_t& max_size) = 0;
  // Pass this body without scanning (excluded, or larger than the limit).
  virtual void FilterFile(const boost::shared_ptr<QV_ICAP_Message>& message,
                          const boost::shared_ptr<QV_Object_Stream>& body) = 0;
};

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_INTERACTIONCALLBACKS_H
