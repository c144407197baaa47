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

// Server side.
Comm_Instance* served_instance = nullptr;
notify_handler request_handler = nullptr;

// Client side.
Comm_Instances client_list;
notify_handler* reply_handler_ref = nullptr;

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

int ServerStop() {
  const int rc = served_instance ? Comm_Server_Stop(served_instance) : COMM_OK;
  served_instance = nullptr;
  Comm_Interface_Unregister(kInterface);
  return rc;
}

int RequestDispatch(Comm_Connection* conn, uint32_t method_id, Comm_Buffer* request, void*) {
  if (method_id != MethodId()) return 1;
  CheckResult check;
  ObjectResult object;
  UnpackRequest(Comm_Get_Unpack(conn), request, &check, &object);
  uint16_t status = 0;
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
  UnpackRequest(Comm_Get_Unpack(conn), request, &check, &object);
  uint16_t status = 12;
  if (reply != nullptr) {
    status = 0;
    Comm_Get_Unpack(conn)->u16(reply, &status, 1);
  }
  if (reply_handler_ref != nullptr && *reply_handler_ref != nullptr) (*reply_handler_ref)(&check, &object, &status);
  FreeUnpacked(&check, &object);
  Comm_Client_Put_Fd(&client_list, conn);
}

int ClientAddInstance(Comm_Instance* instance) { return Comm_New_Instance(&client_list, kInterface, instance); }
void ClientDestroy() {
  Comm_Client_Instances_Destroy(&client_list);
  Comm_Interface_Unregister(kInterface);
}
int ClientServe() { return Comm_Client_Serve_Async(&client_list); }
int ClientExportFdSet(int* highest, fd_set* set) { return Comm_Instances_Export_FdSet(&client_list, highest, set); }
void ClientExportFd(void* context, void (*callback)(void* context, struct pollfd entry)) {
  Comm_Instances_Export_Fd(&client_list, context, callback);
}
int ClientIsFd(const struct pollfd* entries, int count) { return Comm_Instances_Is_Fd(&client_list, entries, count); }
int ClientKill(int request) { return Comm_Kill_Request(request); }

int ClientSend(CheckResult* check, ObjectResult* object, int* request_id) {
  Comm_Buffer* packet = static_cast<Comm_Buffer*>(comm_malloc(sizeof(Comm_Buffer)));
  if (packet == nullptr) return COMM_SYSTEM;
  *packet = Comm_Buffer{nullptr, 0, 0, 0};
  Comm_Connection* conn = nullptr;
  int rc = Comm_Client_Get_Fd(&client_list, &conn, 1);
  if (rc != COMM_OK) {
    comm_free(packet);
    return rc;
  }
  PackRequest(Comm_Get_Pack(conn), packet, *check, *object);
  int32_t server_pid = 0;
  rc = Comm_Send_Client(conn, InterfaceId(), MethodId(), packet, &server_pid);
  if (rc != COMM_OK) {
    Comm_Client_Remove_Fd(&client_list, conn);
    comm_free(packet->data);
    comm_free(packet);
    return rc;
  }
  const int id = Comm_Client_Store_Params(packet, MethodId(), InterfaceId(), conn, &server_pid);
  if (request_id != nullptr) *request_id = id;
  if (id == -1) {
    Comm_Client_Put_Fd(&client_list, conn);
    return COMM_SYSTEM;
  }
  return COMM_OK;
}

const notify_client_ops kClientOps = {ClientAddInstance, ClientDestroy,   ClientServe, ClientExportFdSet,
                                      ClientExportFd,    ClientIsFd,      ClientKill};
notify_client_handle client_handle = {&kClientOps, ClientSend};

}  // namespace

int notify_manager_Server_Sync(notify_server_pair* server, notify_server_record* record, void (*start)()) {
  if (served_instance != nullptr) return COMM_ALREADY_REGISTERED;
  int rc = Comm_Server_Interface_Register(kInterface, RequestDispatch);
  if (rc != COMM_OK) return rc;
  served_instance = server->instance;
  record->stop = ServerStop;
  request_handler = record->request;
  rc = Comm_Server_Start(server->instance, kInterface, server->mode, start);
  if (rc != COMM_OK) {
    served_instance = nullptr;
    Comm_Interface_Unregister(kInterface);
  }
  return rc;
}

int notify_manager_Client_Async(notify_handler* reply_handler, notify_client_handle** handle) {
  *handle = nullptr;
  const int rc = Comm_Client_Interface_Register(kInterface, ReplyDispatch);
  if (rc != COMM_OK) return rc;
  Comm_Instances_Create(&client_list);
  reply_handler_ref = reply_handler;
  *handle = &client_handle;
  return COMM_OK;
}

void objstring_to_list(const char* text, std::vector<std::string>& list) { MoxSplitNames(text, list); }

}  // namespace IcapServer
