// IcapServer::EventCallback<T, void>: a timed event of the reactor's queue
// that calls a member object. It holds the object by shared pointer, so a
// registered event keeps its object alive for as long as the queue holds the
// callback. Fn(id, data) and Shutdown(id, data) go to the object's own
// Fn(id, data) and Shutdown(id, data).
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_EVENTCALLBACK_H
#define ICAPSERVER_SERVER_EVENTCALLBACK_H

#include <boost/shared_ptr.hpp>

#include "icapserver/net/Events.h"

namespace IcapServer {

template <class T, class R = void>
class EventCallback : public Net::Events::Callback {
 public:
  explicit EventCallback(const boost::shared_ptr<T>& target) : target_(target) {}
  ~EventCallback() override {}

  bool Fn(int id, void* data) override { return target_->Fn(id, data); }
  void Shutdown(int id, void* data) override { target_->Shutdown(id, data); }

 private:
  boost::shared_ptr<T> target_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_EVENTCALLBACK_H
