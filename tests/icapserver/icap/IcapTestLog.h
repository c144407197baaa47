// A report log in a scratch folder for the ICAP tests, so that a test can
// check which lines were written.
#ifndef TESTS_ICAPSERVER_ICAP_ICAPTESTLOG_H
#define TESTS_ICAPSERVER_ICAP_ICAPTESTLOG_H

#include <syslog.h>

#include <boost/shared_ptr.hpp>
#include <string>

#include "icapserver/log/MoxLog.h"
#include "tests/support/TestSupport.h"

namespace icaptest {

class TestLog {
 public:
  explicit TestLog(uint32_t level = 13)
      : path_(dir_.file("report.log")), log_(new MoxLog("icaptest", path_, LOG_DAEMON)) {
    log_->SetReportLevel(level);
  }
  const boost::shared_ptr<MoxLog>& log() const { return log_; }
  std::string Text() const {
    return testsupport::FileExists(path_) ? testsupport::ReadFile(path_) : std::string();
  }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  boost::shared_ptr<MoxLog> log_;
};

}  // namespace icaptest

#endif  // TESTS_ICAPSERVER_ICAP_ICAPTESTLOG_H
