// Comm servers of mode 2: connections served from the caller's own loop,
// which never waits on a peer. Each connection keeps the request that is
// only partly read and the reply bytes that the peer has not taken yet.
#include <unistd.h>

#include <cstring>

#include "icapserver/comm/CommPrivate.h"

namespace {

void AsyncReadHandler(Comm_Connection* conn, void* user);
void AsyncWriteHandler(Comm_Connection* conn, void* user);

void AsyncFree(comm_async_conn* record) {
  comm_partial_free(&record->in);
  comm_free(record->out);
  comm_free(record);
}

void AsyncUnlist(comm_async_conn* record) {
  comm_signal_block block;
  for (comm_async_conn** link = &comm_state().async; *link; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      return;
    }
  }
}

// Ends one connection of the loop: accepted ones are closed, one held by a
// binding leaves the instance.
void AsyncEnd(comm_async_conn* record) {
  AsyncUnlist(record);
  Comm_Connection* conn = record->conn;
  Comm_Instance* instance = record->instance;
  const bool owned = record->owned;
  AsyncFree(record);
  if (owned) {
    comm_close_destroy(conn);
  } else {
    comm_instance_remove_conn(instance, conn);
  }
}

void AsyncArm(comm_async_conn* record, int kind) {
  Comm_Select_Handler handler = kind == 0 ? AsyncReadHandler : AsyncWriteHandler;
  if (Comm_Set_Select(record->instance->select, record->conn, kind, handler, record) != COMM_OK)
    AsyncEnd(record);
}

// Sends what the peer takes now: 1 all sent, 0 some left, -1 failed.
int AsyncSendNow(comm_async_conn* record) {
  while (record->out_sent < record->out_used) {
    const int n =
        comm_try_write(record->conn, record->out + record->out_sent, record->out_used - record->out_sent);
    if (n == COMM_WOULD_BLOCK) return 0;
    if (n <= 0) return -1;
    record->out_sent += static_cast<uint32_t>(n);
  }
  return 1;
}

// Sends what the peer takes now; then waits for more room (write readiness)
// or, with nothing left, for the next request.
void AsyncFlush(comm_async_conn* record) {
  const int sent = AsyncSendNow(record);
  if (sent < 0) {
    AsyncEnd(record);
    return;
  }
  if (sent == 0) {
    AsyncArm(record, 1);
    return;
  }
  record->out_sent = record->out_used = 0;
  AsyncArm(record, 0);
}

void AsyncWriteHandler(Comm_Connection*, void* user) { AsyncFlush(static_cast<comm_async_conn*>(user)); }

void AsyncReadHandler(Comm_Connection* conn, void* user) {
  comm_async_conn* record = static_cast<comm_async_conn*>(user);
  Comm_Instance* instance = record->instance;
  const int rc = comm_partial_read(conn, &record->in, instance->interface_id, 0);
  if (rc == 0) {
    AsyncArm(record, 0);
    return;
  }
  if (rc != 1) {
    AsyncEnd(record);
    return;
  }
  Comm_Buffer* request = comm_buffer_new();
  if (request == nullptr) {
    AsyncEnd(record);
    return;
  }
  const uint32_t iface = record->in.header.interface_id;
  const uint32_t method = record->in.header.method_id;
  comm_partial_take(&record->in, request);
  if (comm_request_hook) comm_request_hook();
  // The acknowledgement goes out before the work starts, as far as the peer
  // takes it.
  const Comm_Header ack = {1, 0, static_cast<uint32_t>(getpid()), iface, method};
  int result = comm_async_queue(record, &ack, nullptr, 0);
  if (result == COMM_OK) {
    AsyncSendNow(record);
    comm_iface* entry = comm_find_iface(iface, 1);
    result = entry && entry->dispatch ? entry->dispatch(conn, method, request, nullptr) : 0;
  }
  comm_buffer_free(request);
  if (result != 0) {
    // As in the other modes the client sees what was sent, then the end.
    AsyncSendNow(record);
    AsyncEnd(record);
    return;
  }
  AsyncFlush(record);
}

}  // namespace

bool comm_async_adopt(Comm_Instance* instance, Comm_Connection* conn, bool owned) {
  comm_async_conn* record = static_cast<comm_async_conn*>(comm_malloc(sizeof(comm_async_conn)));
  if (record == nullptr) return false;
  std::memset(record, 0, sizeof(*record));
  record->conn = conn;
  record->instance = instance;
  record->owned = owned ? 1 : 0;
  {
    comm_signal_block block;
    record->next = comm_state().async;
    comm_state().async = record;
  }
  if (Comm_Set_Select(instance->select, conn, 0, AsyncReadHandler, record) != COMM_OK) {
    AsyncUnlist(record);
    AsyncFree(record);
    return false;
  }
  return true;
}

comm_async_conn* comm_async_find(const Comm_Connection* conn) {
  for (comm_async_conn* r = comm_state().async; r; r = r->next) {
    if (r->conn == conn) return r;
  }
  return nullptr;
}

int comm_async_queue(comm_async_conn* record, const Comm_Header* header, const char* payload, uint32_t size) {
  const uint64_t need = uint64_t(record->out_used) + sizeof(Comm_Header) + size;
  if (need > uint64_t(COMM_MAX_PAYLOAD) + 2 * sizeof(Comm_Header)) return COMM_SYSTEM;
  if (need > record->out_size) {
    char* block = static_cast<char*>(comm_realloc(record->out, static_cast<size_t>(need)));
    if (block == nullptr) return COMM_SYSTEM;
    record->out = block;
    record->out_size = static_cast<uint32_t>(need);
  }
  std::memcpy(record->out + record->out_used, header, sizeof(Comm_Header));
  record->out_used += static_cast<uint32_t>(sizeof(Comm_Header));
  if (size) std::memcpy(record->out + record->out_used, payload, size);
  record->out_used += size;
  return COMM_OK;
}

void comm_async_drop_instance(const Comm_Instance* instance) {
  comm_signal_block block;
  comm_async_conn** link = &comm_state().async;
  while (*link) {
    comm_async_conn* record = *link;
    if (record->instance != instance) {
      link = &record->next;
      continue;
    }
    *link = record->next;
    // Connections held by a binding are closed with the binding.
    if (record->owned) comm_close_destroy(record->conn);
    AsyncFree(record);
  }
}
