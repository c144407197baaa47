// ICAP_Parser::QV_Object_Adapter: the scan object of one body object of one
// ICAP message, the `IcapServer::ObjectStream` that the connection hands to
// the object engine.
//
// It holds the message, the body object and the connection's callbacks
// object by shared pointer, so while the object engine holds the adapter
// they all stay alive, also after the connection has closed. Setting a
// final status stores it on the body object and calls the callbacks'
// statusChanged, which lets the connection decide and send its answer;
// once the connection is gone the callbacks do nothing and the status is
// only recorded. The URL and file name are read once and cached.
//
// Single-threaded; setAvStatus may run the connection's answer side
// synchronously, also from inside the parser's CheckFile.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_QV_OBJECT_ADAPTER_H
#define ICAPSERVER_SERVER_QV_OBJECT_ADAPTER_H

#include <boost/shared_ptr.hpp>
#include <string>

#include "icapserver/server/ObjectStream.h"

class MoxLog;

namespace ICAP_Parser {

class InteractionCallbacks;
class QV_ICAP_Message;
class QV_Object_Stream;

class QV_Object_Adapter : public IcapServer::ObjectStream {
 public:
  QV_Object_Adapter(const boost::shared_ptr<QV_ICAP_Message>& message,
                    const boost::shared_ptr<QV_Object_Stream>& body,
                    const boost::shared_ptr<InteractionCallbacks>& callbacks,
                    const boost::shared_ptr<MoxLog>& log);
  ~QV_Object_Adapter() override;
  QV_Object_Adapter(const QV_Object_Adapter&) = delete;
  QV_Object_Adapter& operator=(const QV_Object_Adapter&) = delete;

  // The body object's file path.
  const std::string& getFileName() override;
  bool isChangable() override;
  void setAvStatus(IcapServer::AvObjectStatus status, const char* reply) override;
  // The message URL, followed by "|" and the part label for a file part of
  // a multipart body.
  const std::string& getUrl() override;
  // The "X-Client-IP" value, "-" when the message had none.
  const std::string& getIP() override;
  // The ICAP method of the request line; empty for an ICAP response.
  const std::string& getMethod() override;
  void setNoCache() override;

 private:
  boost::shared_ptr<QV_ICAP_Message> message_;
  boost::shared_ptr<InteractionCallbacks> callbacks_;
  boost::shared_ptr<QV_Object_Stream> body_;
  boost::shared_ptr<MoxLog> log_;
  std::string file_name_;
  std::string url_;
};

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_SERVER_QV_OBJECT_ADAPTER_H
