// IcapServer::Notify: runs the notification command of a client group for
// each object that its action blocks.
//
// The notifier is a server process of its own (a Comm server, one worker
// per connection) that serves the "notify_manager" interface on a UNIX
// socket inside a private 0700 folder. NotifyImp's constructor, run in the
// manager before any child exists, makes the folder and the socket address,
// starts the server and prepares the asynchronous client that every child
// inherits. A child sends its request and collects the reply later in its
// poll loop (ExportPoll before the poll, Process after it); it holds at most
// kMaxConnections connections to the notifier, and a send that finds none
// free is logged and dropped (the object stays blocked).
//
// A worker copies the group's script (made with mkstemp in the private
// folder, mode 0500), replaces the macros of its body with the URL and the
// client address %XX-encoded, splits the argument text into words as the
// configuration wrote them (blanks and tabs separate, quotes and
// backslashes as a shell would read them) and replaces the macros of each
// word with the values as they are. The copy is executed directly, each
// word one argument (a script without "#!" runs under /bin/sh), with
// /dev/null as its standard descriptors, in a process group of its own,
// and the group is killed when it has not ended within the time limit.
//
// NotifyImps are made and destroyed by the manager (also when it has
// daemonised since); the children use the copy of the one current at their
// fork and never destroy theirs, and the notifier's own processes ignore
// theirs. The manager may hold several: the current one, made last, and
// those of configurations before, kept until their children have ended so
// that what those children send is served with their own configuration.
//
// Destroying a NotifyImp stops its notifier without waiting for it: a
// worker may still run a script whose copy lies in the private folder, so
// the folder (and the socket) is removed only once the notifier's
// processes have ended, at a later CollectStopped, which never waits (the
// manager calls it at each turn); a notifier still running past the script
// time limit and a margin is killed there. FinishStopped waits for them
// all; it also runs when the process that stopped them exits.
//
// Public header of the scan component.
#ifndef ICAPSERVER_SCAN_NOTIFY_H
#define ICAPSERVER_SCAN_NOTIFY_H

#include <poll.h>
#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "icapserver/engineservice/MoxCheckResult.h"
#include "icapserver/scan/NotifyManager.h"
#include "icapserver/server/ObjectStream.h"

namespace IcapServer {

class Macros;

class NotifyImp {
 public:
  // Connections a child holds to the notifier at most.
  static const uint32_t kMaxConnections = 4;
  // Seconds a notification command may run before its group is killed.
  static int script_time_limit;
  // Replies collected in this process: with the status 0, and lost ones
  // (the connection ended before the reply, status 12) or other statuses.
  static unsigned replies_ok;
  static unsigned replies_failed;

  // Raises IcapServer::Error code 30 when the notifier cannot start. The
  // new notifier becomes the process's current one; those made before go
  // on serving until they are destroyed.
  explicit NotifyImp(const boost::shared_ptr<Macros>& macros);
  // Stops the notifier and leaves its end to CollectStopped.
  ~NotifyImp();

  // Removes the folders of the stopped notifiers whose processes have all
  // ended, and kills those past their limit; never waits. Only in the
  // process that stopped them.
  static void CollectStopped();
  // Stopped notifiers whose end has not been seen yet.
  static size_t StoppedCount();
  // Waits until every stopped notifier has ended (or was killed at its
  // limit) and its folder is removed.
  static void FinishStopped();
  NotifyImp(const NotifyImp&) = delete;
  NotifyImp& operator=(const NotifyImp&) = delete;

  // Sends one request for the object; returns once it is sent. A failed
  // send is logged. Raises code 30 when the request cannot be built.
  void Send(const boost::shared_ptr<ObjectStream>& object, const MoxCheckResult& result, const std::string& group,
            int access);
  void ExportPoll(void* context, void (*callback)(void* context, struct pollfd entry));
  void Process();

  // The entry points' targets.
  void notify_done(CheckResult* check, ObjectResult* object, uint16_t status);
  void server(CheckResult* check, ObjectResult* object, uint16_t* status);
  void server_init();
  void server_stop();

  const std::string& address() const { return address_; }
  const std::string& folder() const { return folder_; }

  // Runs argv[0] with argv as its arguments (see the top of this file); its
  // exit status, 0 for a command ended by a signal or killed at the time
  // limit, 1 when it could not start.
  static int command_run(const std::vector<std::string>& argv);
  // Splits a command into the script path (up to the first blank or tab not
  // preceded by a backslash, backslashes then removed) and the rest.
  static void split_command(const std::string& command, std::string* script, std::string* arguments);
  // Splits an argument text into words; false for an unterminated quote.
  static bool split_words(const std::string& text, std::vector<std::string>* words);

  static void convert_check_result(const MoxCheckResult& result, CheckResult* check);
  static void convert_check_result(const CheckResult& check, MoxCheckResult* result);
  static void convert_object_result(const boost::shared_ptr<ObjectStream>& object, const std::string& group,
                                    int access, ObjectResult* record);
  static void free_check_result(CheckResult* check);
  static void free_object_result(ObjectResult* record);

  // The blocked object as the notifier's worker sees it.
  class NotifyObject : public ObjectStream {
   public:
    explicit NotifyObject(const ObjectResult& record);
    const std::string& getFileName() override { return file_name_; }
    bool isChangable() override { return false; }
    void setAvStatus(AvObjectStatus, const char*) override {}
    const std::string& getUrl() override { return url_; }
    const std::string& getIP() override { return client_addr_; }
    const std::string& getMethod() override { return method_; }
    void setNoCache() override {}

   private:
    std::string client_addr_, url_, file_name_, method_;
  };

 private:
  void init_client();
  // The script copy with its macros replaced; empty path when it failed.
  std::string copy_script(const std::string& script, const boost::shared_ptr<ObjectStream>& object,
                          const MoxCheckResult& result, int access);

  std::string folder_;
  std::string address_;
  boost::shared_ptr<Macros> macros_;
  notify_client_handle* client_;
  Comm_Instance* server_instance_;
  notify_server_record record_;
};

class Notify {
 public:
  explicit Notify(const boost::shared_ptr<Macros>& macros) : imp_(new NotifyImp(macros)) {}
  virtual ~Notify() {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void Send(const boost::shared_ptr<ObjectStream>& object, const MoxCheckResult& result, const std::string& group,
            int access) {
    imp_->Send(object, result, group, access);
  }
  void ExportPoll(void* context, void (*callback)(void* context, struct pollfd entry)) {
    imp_->ExportPoll(context, callback);
  }
  void Process() { imp_->Process(); }
  const NotifyImp& imp() const { return *imp_; }

 private:
  boost::shared_ptr<NotifyImp> imp_;
};

// Entry points called by the interface stubs and the messaging library;
// each forwards to this process's current NotifyImp (the one served, in a
// notifier's process) and does nothing without one.
void notify_server(CheckResult* check, ObjectResult* object, uint16_t* status);
void notify_callback(CheckResult* check, ObjectResult* object, uint16_t* status);
void notify_server_init();
void notify_server_stop();

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_NOTIFY_H
