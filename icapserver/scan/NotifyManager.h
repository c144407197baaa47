// The "notify_manager" RPC interface between the ICAP children and the
// notifier process: one method, "Notify", whose request carries the scan
// result and the facts of one blocked object and whose reply carries a
// 16-bit status (the server sends 0; a request whose reply never arrives
// reaches the reply handler with 12).
//
// Request payload, in host byte order, no gaps: flag (u32), verdict (u32),
// the warning, infected, suspicious and cured names (texts, each joined by
// single blanks), URL, client address, file name, group (texts), access
// (s16). Texts travel with their NUL; an absent text travels as the empty
// text and an empty text arrives as absent (null).
//
// Each server record and each client handle keeps its own state, so that a
// process may run a notifier beside the one of the configuration before
// and stop either. Single-threaded.
//
// Public header of the scan component.
#ifndef ICAPSERVER_SCAN_NOTIFYMANAGER_H
#define ICAPSERVER_SCAN_NOTIFYMANAGER_H

#include <poll.h>
#include <sys/select.h>

#include <cstdint>
#include <vector>
#include <string>

#include "icapserver/comm/Comm.h"

namespace IcapServer {


// The scan result as it crosses the interface. Texts are malloc'd by the
// record's maker, or null.
struct CheckResult {
  uint32_t flag;
  uint32_t verdict;
  char* warning_names;
  char* infected_names;
  char* suspicious_names;
  char* cured_names;
};

// The blocked object as it crosses the interface.
struct ObjectResult {
  char* url;
  char* client_addr;
  char* file_name;
  char* group;
  int16_t access;
};

typedef void (*notify_handler)(CheckResult* check, ObjectResult* object, uint16_t* status);

// The notifier's server record: the stop operation (filled in by the
// server stub, called with this record), the request handler, the reply
// handler and the served instance (the stub's).
struct notify_server_record {
  int (*stop)(notify_server_record* record);
  notify_handler request;
  notify_handler reply;
  Comm_Instance* served;
};

// The instance to serve and the server mode.
struct notify_server_pair {
  Comm_Instance* instance;
  int mode;
};

struct notify_client_handle;

// The client's operations, in table order; each is called with the handle
// it belongs to. destroy frees the handle.
struct notify_client_ops {
  int (*add_instance)(notify_client_handle* self, Comm_Instance* instance);
  void (*destroy)(notify_client_handle* self);
  int (*serve)(notify_client_handle* self);
  int (*export_fdset)(notify_client_handle* self, int* highest, fd_set* set);
  void (*export_fd)(notify_client_handle* self, void* context, void (*callback)(void* context, struct pollfd entry));
  int (*is_fd)(notify_client_handle* self, const struct pollfd* entries, int count);
  int (*kill_request)(notify_client_handle* self, int request);
};

// One client: its operations, its connections to one notifier and where
// its reply handler is read.
struct notify_client_handle {
  const notify_client_ops* ops;
  // Sends one request without waiting for its reply; writes its number.
  int (*send)(notify_client_handle* self, CheckResult* check, ObjectResult* object, int* request_id);
  Comm_Instances list;
  notify_handler* reply_handler;
};

// Starts the server process of the interface on server->instance (0 or a
// Comm error); record->stop stops it. Servers started earlier in this
// process and not stopped yet go on serving.
int notify_manager_Server_Sync(notify_server_pair* server, notify_server_record* record, void (*start)());
// Sets up an asynchronous client; *handle is null on failure, else freed by
// its destroy operation. The reply handler is read from *reply_handler when
// a reply arrives.
int notify_manager_Client_Async(notify_handler* reply_handler, notify_client_handle** handle);

// Appends the names of a text cut at every blank (two adjacent blanks give
// an empty name); an absent text empties the list, and a list left with a
// single name of at most one character is emptied.
void objstring_to_list(const char* text, std::vector<std::string>& list);

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_NOTIFYMANAGER_H
