// The trace hook of the Net layer. The reactor, the event queue and the
// descriptors call it at the points a developer may want to follow; it writes
// nothing, and the compiler drops the calls. Internal header of icapserver/net.
#ifndef ICAPSERVER_NET_TRACE_H
#define ICAPSERVER_NET_TRACE_H

namespace Net {

inline void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void trace(const char*, ...) {}

}  // namespace Net

#endif  // ICAPSERVER_NET_TRACE_H
