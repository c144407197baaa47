/*
 * Carries typed calls between processes by packing request and reply structs into Comm messages.
 * On the serving side a dispatcher matches the method id, and Serve unpacks the request, runs the
 * operation from the table in use and sends the reply. On the calling side a synchronous call does
 * the whole exchange in SyncCall, while the asynchronous one stores its packed request and
 * finishes later in LocalAsyncReply. Served instances, operation tables, client lists and the
 * reply callback are process-wide, so a server must be started, or a client handle obtained,
 * before calls can go through.
 */
#include "icapserver/engineservice/EngineStubs.h"

#include <new>

namespace {

// A message without fields (the requests of Finit and GetLocalServer).
struct RpcEmpty {};
// Visiting no field lets a request without a body go through the same Serve and SyncCall templates
// as the others.
template <class Io> void RpcFields(Io&, RpcEmpty&) {}

template <class Message> void Clear(Message& message) {
  RpcClearer clearer;
  RpcFields(clearer, message);
}

// Both ends derive the ids from the same name constants, so a changed name changes the id on the
// wire and must change in client and server together.
uint32_t Id(const char* name) { return Comm_Str_Hash(name); }

// ---- Server side ------------------------------------------------------------

// Unpacks the request, runs the operation on a cleared reply, packs and
// sends the reply; the reply's and the request's texts are freed.
template <class Request, class Reply, class Operation>
int Serve(Comm_Connection* conn, const char* iface, const char* method, Comm_Buffer* buffer, Operation op) {
  Request request;
  RpcUnpack(Comm_Get_Unpack(conn), buffer, request);
  Reply reply;
  // The operation may leave fields unset, and RpcPack and RpcFree still go over the whole reply
  // afterwards, so it must not hold indeterminate values.
  Clear(reply);
  op(&request, &reply);
  Comm_Buffer out = {nullptr, 0, 0, 0};
  int rc = RpcPack(Comm_Get_Pack(conn), &out, reply);
  // A reply that could not be packed is not sent, but the frees below run on both paths.
  if (rc == COMM_OK) rc = Comm_Send_Server(conn, Id(iface), Id(method), &out);
  comm_free(out.data);
  RpcFree(reply);
  RpcFree(request);
  return rc;
}

// A non-null instance marks the interface as served by this process; StartServed refuses a second
// start on it.
struct ServedInterface {
  const char* name;
  Comm_Instance* instance;
};

ServedInterface manager_served = {kRpcManager, nullptr};
ServedInterface local_served = {kRpcServerLocal, nullptr};
manager_server_ops manager_ops_in_use = {};
server_local_server_ops local_ops_in_use = {};

// A repeated stop is harmless to the result: the first one clears the instance, so the next skips
// Comm_Server_Stop and reports COMM_OK.
int StopServed(ServedInterface& served) {
  const int rc = served.instance ? Comm_Server_Stop(served.instance) : COMM_OK;
  served.instance = nullptr;
  Comm_Interface_Unregister(served.name);
  return rc;
}
// The stop cell holds a function without arguments, so each interface needs its own wrapper that
// binds its record.
int ManagerStop() { return StopServed(manager_served); }
int LocalStop() { return StopServed(local_served); }

// Compares the id with one method after the other. A method whose slot in the table is null falls
// through to the final return, just like an unknown id, so a server may leave operations out. The
// lambdas drop the empty request, because those operations take only a reply.
int ManagerDispatch(Comm_Connection* conn, uint32_t method, Comm_Buffer* request, void*) {
  const manager_server_ops& ops = manager_ops_in_use;
  if (method == Id(kRpcInit) && ops.Init)
    return Serve<ManagerInitRequest, RpcStatusReply>(conn, kRpcManager, kRpcInit, request, ops.Init);
  if (method == Id(kRpcFinit) && ops.Finit)
    return Serve<RpcEmpty, RpcStatusReply>(conn, kRpcManager, kRpcFinit, request,
                                           [&](RpcEmpty*, RpcStatusReply* reply) { ops.Finit(reply); });
  if (method == Id(kRpcLoadBases) && ops.LoadBases)
    return Serve<LoadBasesRequest, LoadBasesReply>(conn, kRpcManager, kRpcLoadBases, request, ops.LoadBases);
  if (method == Id(kRpcGetLocalServer) && ops.GetLocalServer)
    return Serve<RpcEmpty, GetLocalServerReply>(
        conn, kRpcManager, kRpcGetLocalServer, request,
        [&](RpcEmpty*, GetLocalServerReply* reply) { ops.GetLocalServer(reply); });
  return 1;
}

int LocalDispatch(Comm_Connection* conn, uint32_t method, Comm_Buffer* request, void*) {
  if (method != Id(kRpcCheckFile) || local_ops_in_use.CheckFile == nullptr) return 1;
  return Serve<CheckFileRequest, CheckFileReply>(conn, kRpcServerLocal, kRpcCheckFile, request,
                                                 local_ops_in_use.CheckFile);
}

// Registers the dispatcher, hands out the stop cell and starts the server.
template <class Ops>
int StartServed(ServedInterface& served, rpc_server_pair* server, Ops* ops, Ops& in_use, Comm_Dispatch dispatch,
                rpc_stop_fn stop, void (*start)()) {
  // Checked before anything is allocated or written, so a refused second start leaves the running
  // server's table and the caller's stop slot untouched.
  if (served.instance != nullptr) return COMM_ALREADY_REGISTERED;
  rpc_stop_fn* cell = new (std::nothrow) rpc_stop_fn(stop);
  if (cell == nullptr) return COMM_SYSTEM;
  int rc = Comm_Server_Interface_Register(served.name, dispatch);
  if (rc != COMM_OK) {
    // The cell has not been put into the caller's table yet, so it has to be freed here.
    delete cell;
    return rc;
  }
  // All of this is set before Comm_Server_Start, because the dispatcher reads the table in use as
  // soon as a request arrives. The table is copied after its stop slot is filled; later changes to
  // the caller's table do not reach the dispatcher.
  served.instance = server->instance;
  ops->stop = cell;
  in_use = *ops;
  rc = Comm_Server_Start(server->instance, served.name, server->mode, start);
  // Clearing the instance and the registration lets a later start try again instead of being
  // refused as already served.
  if (rc != COMM_OK) {
    // Nothing runs: the caller destroys its instance and frees the cell.
    served.instance = nullptr;
    Comm_Interface_Unregister(served.name);
  }
  return rc;
}

// ---- Client side --------------------------------------------------------------

// A synchronous call: request out, reply in. The connection goes back to
// the pool after a whole exchange and is dropped after a failed one.
template <class Request, class Reply>
int SyncCall(Comm_Instances* list, const char* iface, const char* method, Request& request, Reply* reply) {
  // Done before the first step that can fail, so on an error the caller finds a cleared reply and
  // not leftovers.
  Clear(*reply);
  Comm_Connection* conn = nullptr;
  int rc = Comm_Client_Get_Fd(list, &conn, 0);
  if (rc != COMM_OK) return rc;
  Comm_Buffer out = {nullptr, 0, 0, 0};
  rc = RpcPack(Comm_Get_Pack(conn), &out, request);
  int32_t server_pid = 0;
  if (rc == COMM_OK) rc = Comm_Send_Client(conn, Id(iface), Id(method), &out, &server_pid);
  // Freed before the result is looked at, which covers both a failed and a successful send.
  comm_free(out.data);
  if (rc != COMM_OK) {
    // A connection whose exchange broke off may still deliver a late reply, which the next call on
    // it would take for its own; it must not return to the pool.
    Comm_Client_Remove_Fd(list, conn);
    return rc;
  }
  Comm_Buffer in = {nullptr, 0, 0, 0};
  uint32_t iface_id = Id(iface);
  uint32_t method_id = Id(method);
  rc = Comm_Recv_Client(conn, &iface_id, &method_id, &in);
  if (rc != COMM_OK) {
    comm_free(in.data);
    Comm_Client_Remove_Fd(list, conn);
    return rc;
  }
  // The connection supplies the unpacker, so it goes back to the pool only after the reply has
  // been unpacked.
  RpcUnpack(Comm_Get_Unpack(conn), &in, *reply);
  comm_free(in.data);
  Comm_Client_Put_Fd(list, conn);
  return COMM_OK;
}

// The synchronous and asynchronous clients of the local server keep separate lists, so a
// synchronous call does not pick a connection that still awaits an asynchronous reply.
Comm_Instances manager_list;
Comm_Instances local_sync_list;
Comm_Instances local_async_list;
server_local_reply_fn local_reply = nullptr;

int ManagerAdd(Comm_Instance* instance) { return Comm_New_Instance(&manager_list, kRpcManager, instance); }
// The list is gone after this; manager_Client_Sync has to register the interface and create the
// list again before further calls.
void ManagerDestroy() {
  Comm_Client_Instances_Destroy(&manager_list);
  Comm_Interface_Unregister(kRpcManager);
}
int ManagerInit(ManagerInitRequest* request, RpcStatusReply* reply) {
  return SyncCall(&manager_list, kRpcManager, kRpcInit, *request, reply);
}
int ManagerFinit(RpcStatusReply* reply) {
  // SyncCall takes the request by non-const reference, so even an empty one needs a named
  // variable.
  RpcEmpty none;
  return SyncCall(&manager_list, kRpcManager, kRpcFinit, none, reply);
}
int ManagerLoadBases(LoadBasesRequest* request, LoadBasesReply* reply) {
  return SyncCall(&manager_list, kRpcManager, kRpcLoadBases, *request, reply);
}
int ManagerGetLocalServer(GetLocalServerReply* reply) {
  RpcEmpty none;
  return SyncCall(&manager_list, kRpcManager, kRpcGetLocalServer, none, reply);
}

int LocalSyncAdd(Comm_Instance* instance) { return Comm_New_Instance(&local_sync_list, kRpcServerLocal, instance); }
void LocalSyncDestroy() {
  Comm_Client_Instances_Destroy(&local_sync_list);
  Comm_Interface_Unregister(kRpcServerLocal);
}
int LocalSyncCheckFile(CheckFileRequest* request, CheckFileReply* reply) {
  return SyncCall(&local_sync_list, kRpcServerLocal, kRpcCheckFile, *request, reply);
}

int LocalAsyncAdd(Comm_Instance* instance) {
  return Comm_New_Instance(&local_async_list, kRpcServerLocal, instance);
}
void LocalAsyncDestroy() {
  Comm_Client_Instances_Destroy(&local_async_list);
  Comm_Interface_Unregister(kRpcServerLocal);
}
// Control reaches LocalAsyncReply from here: replies are delivered while the caller serves the
// client, not when they arrive.
int LocalAsyncServe() { return Comm_Client_Serve_Async(&local_async_list); }
int LocalAsyncExportFdSet(int* highest, fd_set* set) {
  return Comm_Instances_Export_FdSet(&local_async_list, highest, set);
}
void LocalAsyncExportFd(void* context, void (*callback)(void* context, struct pollfd entry)) {
  Comm_Instances_Export_Fd(&local_async_list, context, callback);
}
int LocalAsyncIsFd(const struct pollfd* entries, int count) {
  return Comm_Instances_Is_Fd(&local_async_list, entries, count);
}
int LocalAsyncKill(int number) { return Comm_Kill_Request(number); }

// Sends without waiting, not even for the acknowledgement; the request
// buffer goes to the library with the stored request, and the connection
// stays busy until its reply is read.
int LocalAsyncCheckFile(CheckFileRequest* request, int* request_number, const void** key) {
  // The packet struct is on the heap because it outlives this call: it is stored with the request
  // and comes back to LocalAsyncReply as the stored buffer.
  Comm_Buffer* packet = static_cast<Comm_Buffer*>(comm_malloc(sizeof(Comm_Buffer)));
  if (packet == nullptr) return COMM_SYSTEM;
  *packet = Comm_Buffer{nullptr, 0, 0, 0};
  Comm_Connection* conn = nullptr;
  int rc = Comm_Client_Get_Fd(&local_async_list, &conn, 1);
  if (rc != COMM_OK) {
    comm_free(packet);
    return rc;
  }
  rc = RpcPack(Comm_Get_Pack(conn), packet, *request);
  // The acknowledgement is read with the reply: a server that has stopped
  // never holds the caller's loop.
  if (rc == COMM_OK) rc = Comm_Send_Client_Request(conn, Id(kRpcServerLocal), Id(kRpcCheckFile), packet);
  // Until the request is stored this function owns the packet, and the data is freed first because
  // it is reached through the struct.
  if (rc != COMM_OK) {
    Comm_Client_Remove_Fd(&local_async_list, conn);
    comm_free(packet->data);
    comm_free(packet);
    return rc;
  }
  // From a successful store on, the packet belongs to the library and must not be freed here. The
  // result -1 means that nothing was stored.
  const int number = Comm_Client_Store_Sent(packet, Id(kRpcCheckFile), Id(kRpcServerLocal), conn);
  if (number == -1) {
    Comm_Client_Put_Fd(&local_async_list, conn);
    comm_free(packet->data);
    comm_free(packet);
    return COMM_SYSTEM;
  }
  // Both outputs are written only on success; after a failure the caller's variables keep their
  // old values.
  if (request_number != nullptr) *request_number = number;
  if (key != nullptr) *key = conn;
  return COMM_OK;
}

// A reply (or the lack of one) for a stored asynchronous request.
void LocalAsyncReply(Comm_Connection* conn, uint32_t method, Comm_Buffer* stored, Comm_Buffer* buffer) {
  if (method != Id(kRpcCheckFile)) return;
  CheckFileRequest request;
  // The request is rebuilt from the stored packet, so the callback gets the parameters as sent
  // without the caller having kept them.
  RpcUnpack(Comm_Get_Unpack(conn), stored, request);
  CheckFileReply reply;
  RpcUnpack(Comm_Get_Unpack(conn), buffer, reply);
  // Set after the unpacking, so that it replaces whatever status that left.
  if (buffer == nullptr) reply.status = RPC_CHECK_NO_REPLY;
  // The connection is free again before the callback, which may send the
  // next request on it; without a reply the library drops it afterwards.
  if (buffer != nullptr) Comm_Client_Put_Fd(&local_async_list, conn);
  // The callback gets pointers into the local request and reply, whose texts are freed right after
  // it returns; it must copy what it wants to keep.
  if (local_reply != nullptr)
    local_reply(conn, &request.params, static_cast<long>(request.file_id), static_cast<long>(request.flags),
                static_cast<long>(request.seconds), buffer ? &reply.result : nullptr,
                static_cast<short>(reply.status));
  RpcFree(reply);
  RpcFree(request);
}

// These tables are filled by position, so their order has to follow the struct declarations in
// EngineStubs.h.
const rpc_client_ops kManagerOps = {ManagerAdd, ManagerDestroy};
manager_client_handle manager_handle = {&kManagerOps, ManagerInit, ManagerFinit, ManagerLoadBases,
                                        ManagerGetLocalServer};
const rpc_client_ops kLocalSyncOps = {LocalSyncAdd, LocalSyncDestroy};
server_local_client_handle local_sync_handle = {&kLocalSyncOps, LocalSyncCheckFile};
const server_local_async_ops kLocalAsyncOps = {LocalAsyncAdd,         LocalAsyncDestroy, LocalAsyncServe,
                                               LocalAsyncExportFdSet, LocalAsyncExportFd, LocalAsyncIsFd,
                                               LocalAsyncKill};
server_local_async_handle local_async_handle = {&kLocalAsyncOps, LocalAsyncCheckFile};

}  // namespace

int manager_Server_Sync(rpc_server_pair* server, manager_server_ops* ops, void (*start)()) {
  return StartServed(manager_served, server, ops, manager_ops_in_use, ManagerDispatch, ManagerStop, start);
}

int server_local_Server_Sync(rpc_server_pair* server, server_local_server_ops* ops, void (*start)()) {
  return StartServed(local_served, server, ops, local_ops_in_use, LocalDispatch, LocalStop, start);
}

int manager_Client_Sync(manager_client_handle** handle) {
  *handle = nullptr;
  // No reply function is registered, since SyncCall reads the reply itself. When registration is
  // refused, the return comes before the list is created, so a list already in use is not reset.
  const int rc = Comm_Client_Interface_Register(kRpcManager, nullptr);
  if (rc != COMM_OK) return rc;
  Comm_Instances_Create(&manager_list);
  *handle = &manager_handle;
  return COMM_OK;
}

int server_local_Client_Sync(server_local_client_handle** handle) {
  *handle = nullptr;
  const int rc = Comm_Client_Interface_Register(kRpcServerLocal, nullptr);
  if (rc != COMM_OK) return rc;
  Comm_Instances_Create(&local_sync_list);
  *handle = &local_sync_handle;
  return COMM_OK;
}

int server_local_Client_Async(server_local_reply_fn callback, server_local_async_handle** handle) {
  *handle = nullptr;
  const int rc = Comm_Client_Interface_Register(kRpcServerLocal, LocalAsyncReply);
  if (rc != COMM_OK) return rc;
  Comm_Instances_Create(&local_async_list);
  // Set before the handle is given out, so no request can go out through it while the callback is
  // missing. There is one callback per process; with a null one, replies are unpacked and dropped.
  local_reply = callback;
  *handle = &local_async_handle;
  return COMM_OK;
}
