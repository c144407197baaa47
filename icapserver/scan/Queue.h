// IcapServer::Queue: the checking queue of a child's object engine, the
// objects waiting for the engine. Sleep pauses its processing while the
// bases are reloaded and resumes it afterwards; a paused queue still takes
// objects.
//
// Public header of the scan component.
#ifndef ICAPSERVER_SCAN_QUEUE_H
#define ICAPSERVER_SCAN_QUEUE_H

namespace IcapServer {

class Queue {
 public:
  Queue() : sleeping_(false) {}
  virtual ~Queue() {}

  // Pauses (true) or resumes (false); traces "SLEEP=ON" or "SLEEP=OFF" at
  // level 9.
  void Sleep(bool on);
  bool Sleeping() const { return sleeping_; }

 private:
  bool sleeping_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_QUEUE_H
