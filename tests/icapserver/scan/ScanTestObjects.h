// Test doubles of the scan tests: a body as the object engine and the
// statistics see it.
#ifndef TESTS_ICAPSERVER_SCAN_SCANTESTOBJECTS_H
#define TESTS_ICAPSERVER_SCAN_SCANTESTOBJECTS_H

#include <string>

#include "icapserver/server/ObjectStream.h"

namespace scantest {

// Answers the name, address and method getters from strings fixed at construction, and keeps what
// setAvStatus() and setNoCache() did in public fields for a test to read afterwards.
class FakeObject : public IcapServer::ObjectStream {
 public:
  explicit FakeObject(const std::string& file, const std::string& url = "http://a.test/f",
                      const std::string& ip = "10.1.2.3")
      : file_(file), url_(url), ip_(ip), method_("RESPMOD") {}
  const std::string& getFileName() override { return file_; }
  bool isChangable() override { return true; }
  void setAvStatus(IcapServer::AvObjectStatus s, const char*) override {
    status = s;
    // Keeps the order of the two calls: setNoCache() before setAvStatus() leaves true here, the
    // reverse leaves false. A repeated setAvStatus() overwrites it.
    no_cache_before_status = no_cache;
  }
  const std::string& getUrl() override { return url_; }
  const std::string& getIP() override { return ip_; }
  const std::string& getMethod() override { return method_; }
  void setNoCache() override { no_cache = true; }

  IcapServer::AvObjectStatus status = IcapServer::AV_STATUS_NONE;
  bool no_cache = false;
  bool no_cache_before_status = false;

 private:
  // The getters hand out references to these strings, so such a reference must not outlive the
  // object.
  std::string file_, url_, ip_, method_;
};

}  // namespace scantest

#endif  // TESTS_ICAPSERVER_SCAN_SCANTESTOBJECTS_H
