// The server and client stubs of the engine service's two RPC interfaces,
// "manager" and "server_local", over Comm. Messages are those of
// EngineRpc.h.
//
// Server side: the caller fills an operation table; the stub fills its
// first slot with a cell that holds the stop operation (stop the server
// process group, unregister the interface). The table's owner calls the
// operation through the cell and frees the cell with delete. Operations get
// the unpacked request and a reply preset to zeros and absent texts; the
// texts they put into the reply are comm_malloc'd and freed by the stub
// after packing.
//
// Client side: one handle of each kind per process. Synchronous calls wait
// for their reply; the asynchronous CheckFile only sends, and the reply
// reaches the callback given to server_local_Client_Async when the caller
// serves the client (status 12 and no reply when it could not be read).
//
// Results are Comm codes (0 success, 1 no instance, 3 no free connection,
// 8 already registered or served, 14 system or memory failure, ...).
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_ENGINESTUBS_H
#define ICAPSERVER_ENGINESERVICE_ENGINESTUBS_H

#include <poll.h>
#include <sys/select.h>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/EngineRpc.h"

typedef int (*rpc_stop_fn)();

// The instance to serve and the Comm server mode.
struct rpc_server_pair {
  Comm_Instance* instance;
  int mode;
};

struct manager_server_ops {
  rpc_stop_fn* stop;  // filled by the stub
  void (*Init)(ManagerInitRequest* request, RpcStatusReply* reply);
  // Never returns when it ends the serving process.
  void (*Finit)(RpcStatusReply* reply);
  void (*LoadBases)(LoadBasesRequest* request, LoadBasesReply* reply);
  void (*GetLocalServer)(GetLocalServerReply* reply);
};

struct server_local_server_ops {
  rpc_stop_fn* stop;  // filled by the stub
  void (*CheckFile)(CheckFileRequest* request, CheckFileReply* reply);
};

// Starts the server process (Comm_Server_Start) of the interface; 8 when
// this process serves the interface already.
int manager_Server_Sync(rpc_server_pair* server, manager_server_ops* ops, void (*start)());
int server_local_Server_Sync(rpc_server_pair* server, server_local_server_ops* ops, void (*start)());

// Operations every client handle has: add a bound instance to the client's
// list; destroy every instance of the list and unregister the interface.
struct rpc_client_ops {
  int (*add_instance)(Comm_Instance* instance);
  void (*destroy)();
};

struct manager_client_handle {
  const rpc_client_ops* ops;
  int (*Init)(ManagerInitRequest* request, RpcStatusReply* reply);
  int (*Finit)(RpcStatusReply* reply);
  int (*LoadBases)(LoadBasesRequest* request, LoadBasesReply* reply);
  int (*GetLocalServer)(GetLocalServerReply* reply);
};

struct server_local_client_handle {
  const rpc_client_ops* ops;
  int (*CheckFile)(CheckFileRequest* request, CheckFileReply* reply);
};

struct server_local_async_ops {
  int (*add_instance)(Comm_Instance* instance);
  void (*destroy)();
  // Delivers the replies that arrived; the number of requests pending.
  int (*serve)();
  int (*export_fdset)(int* highest, fd_set* set);
  void (*export_fd)(void* context, void (*callback)(void* context, struct pollfd entry));
  int (*is_fd)(const struct pollfd* entries, int count);
  // SIGRTMIN+4 to the worker serving the request.
  int (*kill_request)(int request_number);
};

struct server_local_async_handle {
  const server_local_async_ops* ops;
  // Sends without waiting; *request_number receives the request's number
  // and *key (when given) the connection it went out on, which the reply
  // carries back: one request at a time per connection.
  int (*CheckFile)(CheckFileRequest* request, int* request_number, const void** key);
};

// The reply of an asynchronous CheckFile: the key of its request, the
// request as sent, the reply (null when it could not be read) and the
// status (12 then).
typedef void (*server_local_reply_fn)(const void* key, const ScanParams* params, long file_id, long flags, long seconds,
                                      const CheckResultLocal* reply, short status);

// Each sets *handle to null, registers the client interface, makes the
// client's empty instance list and hands out the process's handle.
int manager_Client_Sync(manager_client_handle** handle);
int server_local_Client_Sync(server_local_client_handle** handle);
int server_local_Client_Async(server_local_reply_fn callback, server_local_async_handle** handle);

#endif  // ICAPSERVER_ENGINESERVICE_ENGINESTUBS_H
