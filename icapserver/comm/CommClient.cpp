// Comm clients: lists of client instances, the connection pool, asynchronous
// requests, cancelling and the descriptors handed to a caller's loop.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "icapserver/comm/CommPrivate.h"

void Comm_Instances_Create(Comm_Instances* list) { list->first = nullptr; }

int Comm_New_Instance(Comm_Instances* list, const char* interface_name, Comm_Instance* instance) {
  comm_signal_block block;
  if (instance->in_list) return COMM_ALREADY_REGISTERED;
  instance->interface_id = Comm_Str_Hash(interface_name);
  instance->in_list = 1;
  instance->next_client = list->first;
  list->first = instance;
  return COMM_OK;
}

void Comm_Client_Instances_Destroy(Comm_Instances* list) {
  comm_signal_block block;
  while (list->first) {
    Comm_Instance* instance = list->first;
    list->first = instance->next_client;
    Comm_Instance_Destroy(instance, 1);
  }
}

void comm_drop_pending(const Comm_Connection* conn) {
  comm_signal_block block;
  comm_pending** link = &comm_state().pending;
  while (*link) {
    comm_pending* p = *link;
    if (p->conn == conn) {
      *link = p->next;
      comm_partial_free(&p->reply);
      comm_buffer_free(p->request);
      comm_free(p);
    } else {
      link = &p->next;
    }
  }
}

namespace {

// Removes one entry of a binding: pending request dropped, closed, destroyed.
void RemoveEntry(Comm_Binding* b, Comm_Entry* entry) {
  for (Comm_Entry** link = &b->entries; *link; link = &(*link)->next) {
    if (*link != entry) continue;
    *link = entry->next;
    comm_drop_pending(entry->conn);
    b->ops->close(entry->conn);
    b->ops->destroy(entry->conn);
    comm_free(entry);
    if (b->count) --b->count;
    return;
  }
}

// Takes a connection from one instance for a call.
int TakeConnection(Comm_Instance* instance, Comm_Connection** out) {
  comm_signal_block block;
restart:
  for (Comm_Binding* b = instance->bindings; b; b = b->next) {
    for (Comm_Entry* e = b->entries; e; e = e->next) {
      if (e->in_use) continue;
      if (e->conn->state == COMM_STATE_NEW && b->ops->connect(e->conn) != COMM_OK) {
        RemoveEntry(b, e);
        goto restart;
      }
      e->in_use = 1;
      e->stamp_ms = comm_now_ms();
      *out = e->conn;
      return COMM_OK;
    }
  }
  Comm_Binding* b = instance->bindings;
  while (b && b->ops->accept == nullptr) b = b->next;
  if (b == nullptr || (b->max != 0 && b->count >= b->max)) return COMM_NO_CONNECTION;
  Comm_Connection* conn = nullptr;
  int rc = b->ops->create(&conn, b->address);
  if (rc != COMM_OK) return rc;
  rc = b->ops->connect(conn);
  if (rc != COMM_OK) {
    comm_close_destroy(conn);
    return rc;
  }
  Comm_Entry* e = static_cast<Comm_Entry*>(comm_malloc(sizeof(Comm_Entry)));
  if (e == nullptr) {
    comm_close_destroy(conn);
    return COMM_SYSTEM;
  }
  *e = Comm_Entry{conn, 1, comm_now_ms(), b->entries};
  b->entries = e;
  ++b->count;
  *out = conn;
  return COMM_OK;
}

Comm_Entry* FindEntry(Comm_Instances* list, const Comm_Connection* conn, Comm_Instance** owner) {
  for (Comm_Instance* i = list->first; i; i = i->next_client) {
    for (Comm_Binding* b = i->bindings; b; b = b->next) {
      for (Comm_Entry* e = b->entries; e; e = e->next) {
        if (e->conn == conn) {
          if (owner) *owner = i;
          return e;
        }
      }
    }
  }
  return nullptr;
}

}  // namespace

int Comm_Client_Get_Fd(Comm_Instances* list, Comm_Connection** out, int no_retry) {
  int retries = 0;
  for (;;) {
    Comm_Instance* instance = list->first;
    if (instance == nullptr) return COMM_EMPTY_LIST;
    const int rc = TakeConnection(instance, out);
    if (rc == COMM_OK || rc == COMM_NO_CONNECTION || no_retry) return rc;
    if (++retries > 3) {
      comm_signal_block block;
      list->first = instance->next_client;
      Comm_Instance_Destroy(instance, 1);
    }
    usleep(10);
  }
}

int Comm_Client_Put_Fd(Comm_Instances* list, Comm_Connection* conn) {
  comm_signal_block block;
  Comm_Entry* e = FindEntry(list, conn, nullptr);
  if (e) {
    e->in_use = 0;
    e->stamp_ms = comm_now_ms();
  }
  return COMM_OK;
}

int Comm_Client_Remove_Fd(Comm_Instances* list, Comm_Connection* conn) {
  Comm_Instance* owner = nullptr;
  if (FindEntry(list, conn, &owner) == nullptr) return COMM_NOT_FOUND;
  comm_instance_remove_conn(owner, conn);
  return COMM_OK;
}

namespace {

int StoreRequest(Comm_Buffer* request, uint32_t method_id, uint32_t interface_id, Comm_Connection* conn,
                 int32_t server_pid, int32_t ack_pending) {
  comm_signal_block block;
  comm_state_t& st = comm_state();
  const int number = ++st.counter;
  comm_pending* p = static_cast<comm_pending*>(comm_malloc(sizeof(comm_pending)));
  if (p == nullptr) return -1;
  *p = comm_pending{request,
                    interface_id,
                    method_id,
                    conn,
                    comm_now_ms(),
                    number,
                    server_pid,
                    ack_pending,
                    0,
                    comm_partial{},
                    st.pending};
  st.pending = p;
  // Read back from the start, and only what was packed: the block may hold
  // unused capacity after the packed bytes.
  if (request) {
    request->size = request->used;
    request->used = 0;
    if (request->data) request->data[request->size] = '\0';
  }
  return number;
}

// SIGRTMIN+4 to the process that serves a request, provided it belongs to
// the process group of the server on the request's connection.
int SignalServer(const comm_pending* record) {
  // The pid comes from the peer: signal it only when it is a process of the
  // server on this connection, whose listening process the kernel names.
  const pid_t target = record->server_pid;
  if (target <= 1 || target == getpid()) return COMM_NOT_FOUND;
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (record->conn == nullptr || record->conn->rfd < 0 ||
      getsockopt(record->conn->rfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == -1 || len != sizeof(cred) ||
      cred.pid <= 1) {
    return COMM_NOT_FOUND;
  }
  // A server started by Comm_Server_Start listens as the leader of its group;
  // the group lives on (and keeps its number) after that process has ended.
  pid_t group = getpgid(cred.pid);
  if (group == -1) group = cred.pid;
  if (group <= 1 || getpgid(target) != group) return COMM_NOT_FOUND;
  return kill(target, SIGRTMIN + 4) == 0 ? COMM_OK : COMM_NOT_FOUND;
}

// Reads what has arrived of the acknowledgement of a request sent without
// waiting: it names the serving process; the reply follows it. 1 when read,
// else as comm_partial_read.
int ReadAck(comm_pending* record) {
  const int progress = comm_partial_read(record->conn, &record->reply, record->interface_id, record->method_id);
  if (progress != 1) return progress;
  comm_signal_block block;
  record->server_pid = static_cast<int32_t>(record->reply.header.pid);
  record->ack_pending = 0;
  comm_partial_free(&record->reply);
  return 1;
}

}  // namespace

int Comm_Client_Store_Params(Comm_Buffer* request, uint32_t method_id, uint32_t interface_id,
                             Comm_Connection* conn, const int32_t* server_pid) {
  return StoreRequest(request, method_id, interface_id, conn, server_pid ? *server_pid : 0, 0);
}

int Comm_Client_Store_Sent(Comm_Buffer* request, uint32_t method_id, uint32_t interface_id,
                           Comm_Connection* conn) {
  return StoreRequest(request, method_id, interface_id, conn, 0, 1);
}

namespace {

int PendingCount() {
  int n = 0;
  for (comm_pending* p = comm_state().pending; p; p = p->next) ++n;
  return n;
}

// Reads what has arrived of the reply without waiting; a reply that is not
// complete yet stays with its record until the next readiness.
void ReplyHandler(Comm_Connection* conn, void* user) {
  Comm_Instance* instance = static_cast<Comm_Instance*>(user);
  comm_pending* record = nullptr;
  for (comm_pending* p = comm_state().pending; p; p = p->next) {
    if (p->conn == conn) {
      record = p;
      break;
    }
  }
  if (record == nullptr) {
    comm_instance_remove_conn(instance, conn);
    return;
  }
  int progress = record->ack_pending ? ReadAck(record) : 1;
  if (progress == 1) progress = comm_partial_read(conn, &record->reply, record->interface_id, record->method_id);
  if (progress == 0) {
    // A cancel that came before the acknowledgement goes out once it is
    // read, unless the reply has begun to arrive (the work is over).
    if (record->kill_pending && !record->ack_pending && record->reply.header_got == 0) {
      record->kill_pending = 0;
      SignalServer(record);
    }
    return;
  }
  {
    comm_signal_block block;
    for (comm_pending** link = &comm_state().pending; *link; link = &(*link)->next) {
      if (*link == record) {
        *link = record->next;
        break;
      }
    }
  }
  comm_iface* entry = comm_find_iface(record->interface_id, 0);
  Comm_Reply_Callback callback = entry ? entry->callback : nullptr;
  Comm_Buffer* reply = progress == 1 ? comm_buffer_new() : nullptr;
  if (reply) comm_partial_take(&record->reply, reply);
  if (callback) callback(conn, record->method_id, record->request, reply);
  comm_buffer_free(reply);
  comm_partial_free(&record->reply);
  comm_buffer_free(record->request);
  comm_free(record);
  if (reply == nullptr) comm_instance_remove_conn(instance, conn);
}

// Closes the idle extra connections of a socket binding, keeping one: those
// put back more than 10 seconds before `now_ms` (comm_now_ms).
void TrimIdle(Comm_Binding* b, int64_t now_ms) {
  if (b->type != COMM_TRANSPORT_UNIX && b->type != 3) return;
  for (;;) {
    int entries = 0;
    Comm_Entry* idle = nullptr;
    for (Comm_Entry* e = b->entries; e; e = e->next) {
      ++entries;
      if (!idle && !e->in_use && now_ms - e->stamp_ms > 10 * 1000) idle = e;
    }
    if (entries <= 1 || idle == nullptr) return;
    RemoveEntry(b, idle);
  }
}

}  // namespace

int Comm_Client_Serve_Async(Comm_Instances* list) {
  Comm_Select_State state;
  Comm_Select_Init(&state);
  bool armed = false;
  const int64_t now_ms = comm_now_ms();
  for (Comm_Instance* i = list->first; i; i = i->next_client) {
    for (Comm_Binding* b = i->bindings; b; b = b->next) {
      {
        comm_signal_block block;
        TrimIdle(b, now_ms);
      }
      Comm_Entry* e = b->entries;
      while (e) {
        Comm_Entry* next = e->next;
        if (e->conn->state == COMM_STATE_NEW && b->ops->connect(e->conn) != COMM_OK) {
          comm_signal_block block;
          RemoveEntry(b, e);
        } else if (e->in_use && Comm_Set_Select(&state, e->conn, 0, ReplyHandler, i) == COMM_OK) {
          armed = true;
        }
        e = next;
      }
    }
  }
  if (armed) {
    struct timeval zero = {0, 0};
    Comm_Select(&state, &zero);
  }
  Comm_Select_Finit(&state);
  return armed ? PendingCount() : 0;
}

int Comm_Kill_Request(int number) {
  comm_pending* record = nullptr;
  for (comm_pending* p = comm_state().pending; p; p = p->next) {
    if (p->number == number) {
      record = p;
      break;
    }
  }
  if (record == nullptr) return COMM_NOT_FOUND;
  if (record->ack_pending) {
    // A request sent without waiting: its acknowledgement, when it has
    // arrived whole, is taken now (the caller may not have served the
    // connection since); otherwise the signal goes out when it is read.
    if (record->conn == nullptr || record->reply.header_got != 0 ||
        !comm_ack_waiting(record->conn, record->interface_id, record->method_id) || ReadAck(record) != 1) {
      if (record->conn == nullptr || record->conn->rfd < 0) return COMM_NOT_FOUND;
      record->kill_pending = 1;
      return COMM_OK;
    }
  }
  return SignalServer(record);
}

int Comm_Server_Store_Fd(Comm_Connection* conn) {
  comm_signal_block block;
  comm_state_t& st = comm_state();
  const int number = ++st.counter;
  comm_stored* s = static_cast<comm_stored*>(comm_malloc(sizeof(comm_stored)));
  if (s == nullptr) return -1;
  *s = comm_stored{conn, number, comm_now_ms(), st.stored};
  st.stored = s;
  return number;
}

int Comm_Server_Get_Fd(int number, Comm_Connection** out) {
  comm_signal_block block;
  for (comm_stored** link = &comm_state().stored; *link; link = &(*link)->next) {
    comm_stored* s = *link;
    if (s->number != number) continue;
    *link = s->next;
    *out = s->conn;
    comm_free(s);
    return COMM_OK;
  }
  *out = nullptr;
  return COMM_NOT_FOUND;
}

int Comm_Instance_Export_FdSet(Comm_Instance* instance, int* highest, fd_set* set) {
  int rc = COMM_OK;
  for (Comm_Binding* b = instance->bindings; b; b = b->next) {
    for (Comm_Entry* e = b->entries; e; e = e->next) {
      const int fd = e->conn->rfd;
      if (fd < 0) continue;
      // The caller's set holds FD_SETSIZE descriptors; never write past it.
      if (fd >= FD_SETSIZE) {
        rc = COMM_SYSTEM;
        continue;
      }
      FD_SET(fd, set);
      if (fd > *highest) *highest = fd;
    }
  }
  return rc;
}

int Comm_Instances_Export_FdSet(Comm_Instances* list, int* highest, fd_set* set) {
  int rc = COMM_OK;
  for (Comm_Instance* i = list->first; i; i = i->next_client) {
    if (Comm_Instance_Export_FdSet(i, highest, set) != COMM_OK) rc = COMM_SYSTEM;
  }
  return rc;
}

void Comm_Instance_Export_Fd(Comm_Instance* instance, void* user,
                             void (*fn)(void* user, struct pollfd entry)) {
  for (Comm_Binding* b = instance->bindings; b; b = b->next) {
    for (Comm_Entry* e = b->entries; e; e = e->next) {
      if (!e->in_use || e->conn->rfd < 0) continue;
      struct pollfd entry;
      entry.fd = e->conn->rfd;
      entry.events = POLLIN;
      entry.revents = 0;
      fn(user, entry);
    }
  }
}

void Comm_Instances_Export_Fd(Comm_Instances* list, void* user, void (*fn)(void* user, struct pollfd entry)) {
  for (Comm_Instance* i = list->first; i; i = i->next_client) Comm_Instance_Export_Fd(i, user, fn);
}

int Comm_Instances_Is_Fd(Comm_Instances* list, const struct pollfd* entries, int count) {
  for (Comm_Instance* i = list->first; i; i = i->next_client) {
    if (Comm_Instance_Is_Fd(i, entries, count)) return 1;
  }
  return 0;
}
