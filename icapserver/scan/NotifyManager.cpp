/*
 * Packs the two records into one request, unpacks them on arrival and connects the callers'
 * handlers to the Comm library. ClientSend stores its packed request with the library;
 * RequestDispatch answers it in a server process, and ReplyDispatch reports the outcome in the
 * sender. Both dispatchers unpack their own texts, lend them to a handler and free them. Servers
 * and clients share one count of users, so each successful setup needs one matching stop or
 * destroy.
 */
#include "icapserver/scan/NotifyManager.h"

#include <cstdlib>
#include <cstring>

#include "icapserver/engineservice/MoxCheckResult.h"

namespace IcapServer {

namespace {

const char kInterface[] = "notify_manager";
const char kMethod[] = "Notify";

uint32_t InterfaceId() { return Comm_Str_Hash(kInterface); }
uint32_t MethodId() { return Comm_Str_Hash(kMethod); }

// The request handler of the server started last: a server process reads
// the one of its own start, copied by its fork.
notify_handler request_handler = nullptr;

// The client whose replies are being served: the library calls the reply
// handler without a context, from inside that client's serve operation.
notify_client_handle* serving_client = nullptr;

// Servers running and clients set up in this process: the interface stays
// registered while any is left, since a process forked meanwhile (a child,
// a notifier) needs it.
int users = 0;

// Gives back one count; the last one unregisters the interface. With one server and one client
// users is 2: stopping the server leaves 1 and the registration stays, destroying the client
// brings 0 and removes it.
void Release() {
  if (users > 0 && --users == 0) Comm_Interface_Unregister(kInterface);
}

// The order and widths here are the wire format. UnpackRequest must read the same sequence, or
// every field after the difference is misread.
void PackRequest(const Comm_Pack* pack, Comm_Buffer* buffer, const CheckResult& check, const ObjectResult& object) {
  pack->u32(buffer, &check.flag, 1);
  pack->u32(buffer, &check.verdict, 1);
  pack->text(buffer, check.warning_names);
  pack->text(buffer, check.infected_names);
  pack->text(buffer, check.suspicious_names);
  pack->text(buffer, check.cured_names);
  pack->text(buffer, object.url);
  pack->text(buffer, object.client_addr);
  pack->text(buffer, object.file_name);
  pack->text(buffer, object.group);
  // Only the bits travel: an access of -1 is sent as 65535, and the cast in UnpackRequest makes it
  // -1 again.
  const uint16_t access = static_cast<uint16_t>(object.access);
  pack->u16(buffer, &access, 1);
}

// The unpacked texts are comm_malloc'd; FreeUnpacked releases them.
void UnpackRequest(const Comm_Unpack* unpack, Comm_Buffer* buffer, CheckResult* check, ObjectResult* object) {
  *check = CheckResult{0, 0, nullptr, nullptr, nullptr, nullptr};
  *object = ObjectResult{nullptr, nullptr, nullptr, nullptr, 0};
  unpack->u32(buffer, &check->flag, 1);
  unpack->u32(buffer, &check->verdict, 1);
  unpack->text(buffer, &check->warning_names);
  unpack->text(buffer, &check->infected_names);
  unpack->text(buffer, &check->suspicious_names);
  unpack->text(buffer, &check->cured_names);
  unpack->text(buffer, &object->url);
  unpack->text(buffer, &object->client_addr);
  unpack->text(buffer, &object->file_name);
  unpack->text(buffer, &object->group);
  uint16_t access = 0;
  unpack->u16(buffer, &access, 1);
  object->access = static_cast<int16_t>(access);
}

void FreeUnpacked(CheckResult* check, ObjectResult* object) {
  comm_free(check->warning_names);
  comm_free(check->infected_names);
  comm_free(check->suspicious_names);
  comm_free(check->cured_names);
  comm_free(object->url);
  comm_free(object->client_addr);
  comm_free(object->file_name);
  comm_free(object->group);
}

// Clearing served makes a second stop return COMM_OK without another Release, which would take
// away the count of some other server or client. The count is given back even when the library
// reports a failed stop.
int ServerStop(notify_server_record* record) {
  if (record->served == nullptr) return COMM_OK;
  const int rc = Comm_Server_Stop(record->served);
  record->served = nullptr;
  Release();
  return rc;
}

int RequestDispatch(Comm_Connection* conn, uint32_t method_id, Comm_Buffer* request, void*) {
  if (method_id != MethodId()) return 1;
  CheckResult check;
  ObjectResult object;
  UnpackRequest(Comm_Get_Unpack(conn), request, &check, &object);
  uint16_t status = 0;
  // The handler only borrows the texts, which are freed before this function returns, so it has to
  // copy what it keeps. Without a handler the status 0 is still sent.
  if (request_handler != nullptr) request_handler(&check, &object, &status);
  Comm_Buffer reply = {nullptr, 0, 0, 0};
  Comm_Get_Pack(conn)->u16(&reply, &status, 1);
  int rc = COMM_SYSTEM;
  if (reply.error == 0) rc = Comm_Send_Server(conn, InterfaceId(), MethodId(), &reply);
  comm_free(reply.data);
  FreeUnpacked(&check, &object);
  return rc;
}

void ReplyDispatch(Comm_Connection* conn, uint32_t method_id, Comm_Buffer* request, Comm_Buffer* reply) {
  if (method_id != MethodId()) return;
  CheckResult check;
  ObjectResult object;
  // The stored request is unpacked again, so the handler learns which object the reply belongs to.
  UnpackRequest(Comm_Get_Unpack(conn), request, &check, &object);
  uint16_t status = 12;
  if (reply != nullptr) {
    status = 0;
    Comm_Get_Unpack(conn)->u16(reply, &status, 1);
  }
  notify_client_handle* client = serving_client;
  // Without a handler the outcome is dropped, but the texts are still freed and the connection
  // given back. The handler must not destroy this client, whose list is used after it returns.
  if (client != nullptr && client->reply_handler != nullptr && *client->reply_handler != nullptr)
    (*client->reply_handler)(&check, &object, &status);
  FreeUnpacked(&check, &object);
  if (client != nullptr) Comm_Client_Put_Fd(&client->list, conn);
}

int ClientAddInstance(notify_client_handle* self, Comm_Instance* instance) {
  return Comm_New_Instance(&self->list, kInterface, instance);
}
void ClientDestroy(notify_client_handle* self) {
  Comm_Client_Instances_Destroy(&self->list);
  delete self;
  Release();
}
int ClientServe(notify_client_handle* self) {
  serving_client = self;
  const int rc = Comm_Client_Serve_Async(&self->list);
  serving_client = nullptr;
  return rc;
}
int ClientExportFdSet(notify_client_handle* self, int* highest, fd_set* set) {
  return Comm_Instances_Export_FdSet(&self->list, highest, set);
}
void ClientExportFd(notify_client_handle* self, void* context, void (*callback)(void* context, struct pollfd entry)) {
  Comm_Instances_Export_Fd(&self->list, context, callback);
}
int ClientIsFd(notify_client_handle* self, const struct pollfd* entries, int count) {
  return Comm_Instances_Is_Fd(&self->list, entries, count);
}
int ClientKill(notify_client_handle*, int request) { return Comm_Kill_Request(request); }

int ClientSend(notify_client_handle* self, CheckResult* check, ObjectResult* object, int* request_id) {
  // On the heap because the stored request outlives this call. Up to a failed send the packet is
  // freed here; once it is passed to Comm_Client_Store_Params, this function no longer touches it.
  Comm_Buffer* packet = static_cast<Comm_Buffer*>(comm_malloc(sizeof(Comm_Buffer)));
  if (packet == nullptr) return COMM_SYSTEM;
  *packet = Comm_Buffer{nullptr, 0, 0, 0};
  Comm_Connection* conn = nullptr;
  int rc = Comm_Client_Get_Fd(&self->list, &conn, 1);
  if (rc != COMM_OK) {
    comm_free(packet);
    return rc;
  }
  PackRequest(Comm_Get_Pack(conn), packet, *check, *object);
  int32_t server_pid = 0;
  rc = Comm_Send_Client(conn, InterfaceId(), MethodId(), packet, &server_pid);
  if (rc != COMM_OK) {
    // After a failed send the connection is removed from the list, not put back as in the branch
    // below, where the send had succeeded.
    Comm_Client_Remove_Fd(&self->list, conn);
    comm_free(packet->data);
    comm_free(packet);
    return rc;
  }
  const int id = Comm_Client_Store_Params(packet, MethodId(), InterfaceId(), conn, &server_pid);
  if (request_id != nullptr) *request_id = id;
  if (id == -1) {
    Comm_Client_Put_Fd(&self->list, conn);
    return COMM_SYSTEM;
  }
  return COMM_OK;
}

// Filled by position, so the order must match notify_client_ops.
const notify_client_ops kClientOps = {ClientAddInstance, ClientDestroy,   ClientServe, ClientExportFdSet,
                                      ClientExportFd,    ClientIsFd,      ClientKill};

}  // namespace

int notify_manager_Server_Sync(notify_server_pair* server, notify_server_record* record, void (*start)()) {
  record->served = nullptr;
  // A server still running registered the interface with the same dispatch.
  int rc = Comm_Server_Interface_Register(kInterface, RequestDispatch);
  if (rc == COMM_ALREADY_REGISTERED && users > 0) rc = COMM_OK;
  if (rc != COMM_OK) return rc;
  ++users;
  record->stop = ServerStop;
  // Must come before Comm_Server_Start: the server process gets its copy of this pointer at the
  // fork, and later changes here do not reach it.
  request_handler = record->request;
  rc = Comm_Server_Start(server->instance, kInterface, server->mode, start);
  if (rc != COMM_OK) {
    // served is still null, so a later stop of this record does nothing and the count is given
    // back just once.
    Release();
    return rc;
  }
  record->served = server->instance;
  return rc;
}

int notify_manager_Client_Async(notify_handler* reply_handler, notify_client_handle** handle) {
  *handle = nullptr;
  const int rc = Comm_Client_Interface_Register(kInterface, ReplyDispatch);
  if (rc != COMM_OK) return rc;
  notify_client_handle* client = new notify_client_handle{&kClientOps, ClientSend, Comm_Instances(), reply_handler};
  Comm_Instances_Create(&client->list);
  ++users;
  *handle = client;
  return COMM_OK;
}

void objstring_to_list(const char* text, std::vector<std::string>& list) { MoxSplitNames(text, list); }

}  // namespace IcapServer
