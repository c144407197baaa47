// The bridge that puts descriptors owned by other components (the engine
// client's and the notifier client's sockets) into a child's reactor for
// one poll at a time.
//
// Before each poll the object engine lets every owner export its current
// descriptors as pollfd records into its FdWorker, which registers each as
// a Net::NullFd with the reactor; during the poll the reactor calls the
// worker for a ready descriptor and the worker sets its ready mark; after
// the poll EndTurn removes every registration again, which destroys the
// descriptor objects and breaks their reference to the worker. The mark
// then tells whether the owner has replies to read.
//
// FdCallback receives the records; PollMgr is the engine client's MoxPoll
// sink in front of it; FdObj<T>::export_fd is the plain function that the
// actions call with the worker's FdCallback side as context;
// PollCallback<T> is the reactor's per-turn event that calls BeforePoll
// and AfterPoll of its data object.
//
// Workers must be owned by a boost::shared_ptr from their creation. One
// thread, inside the reactor's loop. Public header of the scan component.
#ifndef ICAPSERVER_SCAN_POLLBRIDGE_H
#define ICAPSERVER_SCAN_POLLBRIDGE_H

#include <poll.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <list>

#include "icapserver/engineservice/MoxEngine.h"
#include "icapserver/net/Events.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/NullFd.h"
#include "icapserver/net/NullHandler.h"

namespace IcapServer {

class FdCallback {
 public:
  virtual ~FdCallback() {}
  virtual void export_fd(const pollfd& fd) = 0;
};

// Reactor interest of a pollfd record: 2 for read (POLLIN, POLLRDNORM),
// 4 for write (POLLOUT, POLLWRNORM), both or neither.
long PollInterest(short events);

class PollMgr : public MoxPoll {
 public:
  PollMgr(FdCallback* callback, const boost::weak_ptr<Net::Manager>& reactor)
      : callback_(callback), reactor_(reactor) {}
  void PollFd(const pollfd* fd) override { callback_->export_fd(*fd); }
  // Raises boost::bad_weak_ptr when the reactor is gone.
  boost::shared_ptr<Net::Manager> reactor() const { return boost::shared_ptr<Net::Manager>(reactor_); }

 private:
  FdCallback* callback_;
  boost::weak_ptr<Net::Manager> reactor_;
};

template <class T>
class FdWorker : public Net::NullHandler, public boost::enable_shared_from_this<FdWorker<T> >, private FdCallback {
 public:
  // `owner` is not owned.
  FdWorker(T* owner, const boost::weak_ptr<Net::Manager>& reactor)
      : owner_(owner), poll_(this, reactor), ready_(false) {}
  ~FdWorker() override {}
  FdWorker(const FdWorker&) = delete;
  FdWorker& operator=(const FdWorker&) = delete;

  void Shutdown(int) override {}
  void ReadReady(int) override { ready_ = true; }
  void WriteReady(int) override { ready_ = true; }

  T* owner() const { return owner_; }
  // The sink that the engine client exports into.
  MoxPoll* sink() { return &poll_; }
  // The context that FdObj<T>::export_fd expects.
  FdCallback* callback() { return this; }

  // Clears the ready mark before the owner exports its descriptors.
  void BeginTurn() { ready_ = false; }
  // Removes this turn's registrations from the reactor and drops them;
  // answers whether a descriptor was ready.
  bool EndTurn() {
    if (!fds_.empty()) {
      boost::shared_ptr<Net::Manager> reactor = poll_.reactor();
      for (auto& fd : fds_) reactor->RemovePoll(boost::weak_ptr<Net::Fd>(fd));
      fds_.clear();
    }
    return ready_;
  }
  bool ready() const { return ready_; }
  const std::list<boost::shared_ptr<Net::NullFd> >& registered() const { return fds_; }

 private:
  void export_fd(const pollfd& record) override {
    boost::shared_ptr<Net::NullFd> fd(new Net::NullFd(this->shared_from_this(), record.fd));
    const long mask = PollInterest(record.events);
    boost::shared_ptr<Net::Manager> reactor = poll_.reactor();
    if (mask != 0) reactor->SetPoll(boost::weak_ptr<Net::Fd>(fd), mask);
    fds_.push_back(fd);
  }

  T* owner_;
  PollMgr poll_;
  std::list<boost::shared_ptr<Net::NullFd> > fds_;
  bool ready_;
};

template <class T>
struct FdObj {
  static void export_fd(void* context, struct pollfd fd) { static_cast<FdCallback*>(context)->export_fd(fd); }
};

template <class T>
class PollCallback : public Net::Events::Callback1 {
 public:
  bool BeforePoll(int id, void* data) override { return static_cast<T*>(data)->BeforePoll(id); }
  bool AfterPoll(int id, void* data) override { return static_cast<T*>(data)->AfterPoll(id); }
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_POLLBRIDGE_H
