/*
 * Forwards the queue calls to one EventsImp, created with the object, which holds the lists and
 * flags.
 */
#include "icapserver/net/Events.h"

#include "icapserver/net/EventsImp.h"
#include "icapserver/net/Trace.h"

namespace Net {

// The defaults suit an event that owes nothing: the shutdown pass drops it without notice, and
// adding it after the shutdown throws.
void Events::Callback::Shutdown(int, void*) {}
bool Events::Callback::RunsAfterShutdown(int, void*) { return false; }
Events::Callback::~Callback() {}
Events::Callback1::~Callback1() {}

Events::Events() : imp_(new EventsImp()) {}

Events::~Events() {
  trace("~Events()");
  imp_.reset();
}

int Events::AddEvent(boost::shared_ptr<Callback> callback, int delay, void* data) {
  return imp_->AddEvent(callback, delay, data);
}

int Events::AddEvent(boost::shared_ptr<Callback1> callback, void* data) {
  return imp_->AddEvent(callback, data);
}

int Events::Timeout() { return imp_->Timeout(); }

void Events::Shutdown() { imp_->Shutdown(); }

void Events::RemoveEvent(int id) { imp_->RemoveEvent(id); }

void Events::Run(bool before) { imp_->Run(before); }

}  // namespace Net
