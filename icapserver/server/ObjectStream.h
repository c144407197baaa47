// IcapServer::ObjectStream: one object to be scanned as the server side
// sees it, a whole message body or one file part of a multipart body. The
// object engine reads from it the body file, the URL, the client address,
// the ICAP method and whether the body may still be changed, and reports
// back through it: the anti-virus status with its reply text, and whether
// the HTTP answer must not be cached. A caller that marks an object not
// cacheable does so before it sets the final status, since the final
// status may build and send the answer at once.
//
// An interface without data, always held by shared pointer. The text
// references stay valid as long as the object lives.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_OBJECTSTREAM_H
#define ICAPSERVER_SERVER_OBJECTSTREAM_H

#include <string>

#include "icapserver/icap/AvObjectStatus.h"

namespace IcapServer {

class ObjectStream {
 public:
  virtual ~ObjectStream() {}
  // The path of the file that holds the body.
  virtual const std::string& getFileName() = 0;
  // Whether the body may still be replaced (cured).
  virtual bool isChangable() = 0;
  // Stores the status and the reply text (null: empty); a final status (2,
  // 3 or 4) wakes the connection.
  virtual void setAvStatus(AvObjectStatus status, const char* reply) = 0;
  virtual const std::string& getUrl() = 0;
  virtual const std::string& getIP() = 0;
  virtual const std::string& getMethod() = 0;
  virtual void setNoCache() = 0;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_OBJECTSTREAM_H
