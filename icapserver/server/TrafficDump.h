// IcapServer::TrafficDump: the raw traffic of one direction of a connection
// as it goes into the report log at the highest trace level, with the
// values of the header fields that carry credentials or session keys
// (Authorization, Proxy-Authorization, Cookie, Set-Cookie,
// X-Authenticated-User) replaced by '*' byte for byte.
//
// The dump sees the stream in the blocks it is read or written in, so the
// object keeps the state of the line it is in between blocks: a field split
// over two blocks is masked all the same. Continuation lines of a masked
// field are masked too. Body bytes that happen to look like such a field
// are masked as well; the dump is for reading, not for replay.
//
// Internal header of the server component.
#ifndef ICAPSERVER_SERVER_TRAFFICDUMP_H
#define ICAPSERVER_SERVER_TRAFFICDUMP_H

#include <cstddef>
#include <string>

namespace IcapServer {

class TrafficDump {
 public:
  TrafficDump() : state_(LINE_START), secret_(false), line_feeds_(0) {}

  // The next bytes of the stream, masked.
  std::string Mask(const char* data, size_t length);

 private:
  enum State { LINE_START, NAME, VALUE, OTHER };

  State state_;
  bool secret_;       // the field whose value is being read is masked
  int line_feeds_;    // line feeds since the last other byte
  std::string name_;  // the field name read so far on this line
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_TRAFFICDUMP_H
