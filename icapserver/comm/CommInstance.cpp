// Comm instances, their bindings and connections, and the interface
// registry: the lists that servers and clients share.
#include <fcntl.h>

#include <cstring>
#include <ctime>

#include "icapserver/comm/CommPrivate.h"

// ---- Instances ----------------------------------------------------------------

int Comm_Instance_Create(Comm_Instance** out) {
  // comm_malloc yields null while comm_signal is set, so an instance cannot be made between
  // comm_signal_enter and comm_signal_leave.
  Comm_Instance* instance = static_cast<Comm_Instance*>(comm_malloc(sizeof(Comm_Instance)));
  if (instance == nullptr) return COMM_SYSTEM;
  std::memset(instance, 0, sizeof(*instance));
  // The two signals stay blocked until return, so their handlers cannot run while the process-wide
  // list is being relinked.
  comm_signal_block block;
  comm_state_t& st = comm_state();
  instance->next_all = st.instances;
  st.instances = instance;
  *out = instance;
  return COMM_OK;
}

// Finds the transport by the connection's own type and closes before destroying. A connection
// whose type is not registered is left untouched.
void comm_close_destroy(Comm_Connection* conn) {
  const comm_proto* proto = comm_find_proto(conn->type);
  if (proto == nullptr) return;
  proto->ops.close(conn);
  proto->ops.destroy(conn);
}

namespace {

// Walks the addresses of the links rather than the nodes, so removing the head needs no special
// case. An instance that is not listed changes nothing.
void Unlist(Comm_Instance* instance) {
  for (Comm_Instance** link = &comm_state().instances; *link; link = &(*link)->next_all) {
    if (*link == instance) {
      *link = instance->next_all;
      return;
    }
  }
}

}  // namespace

// Takes the instance off the list first, then tears down what it owns from the outside in: loop
// records, connections, addresses, bindings, identity. A null instance counts as success.
int Comm_Instance_Destroy(Comm_Instance* instance, int remove) {
  if (instance == nullptr) return COMM_OK;
  comm_signal_block block;
  // The process-wide list must never hold a destroyed instance, whatever the
  // caller says.
  (void)remove;
  Unlist(instance);
  // Loop records point at connections that the bindings hold, so they go before those connections
  // are destroyed.
  comm_async_drop_instance(instance);
  while (instance->bindings) {
    Comm_Binding* b = instance->bindings;
    instance->bindings = b->next;
    while (b->entries) {
      Comm_Entry* e = b->entries;
      b->entries = e->next;
      // Pending requests are found by connection pointer, so they are dropped while that pointer
      // still names a live connection.
      comm_drop_pending(e->conn);
      b->ops->close(e->conn);
      b->ops->destroy(e->conn);
      comm_free(e);
    }
    // The address was handed to create for these connections, so it is released after the last of
    // them is gone.
    if (b->ops->finit) b->ops->finit(b->address);
    comm_free(b);
  }
  Comm_Process_Identity_Release(&instance->server_identity);
  comm_free(instance);
  return COMM_OK;
}

int32_t Comm_Instance_Server_Group(const Comm_Instance* instance) {
  return instance ? instance->server_pgid : 0;
}

// Gives the caller a copy with a descriptor of its own, independent of the one the instance holds.
// The duplicate is close-on-exec and numbered 3 or higher, so it never lands on a standard stream.
// If the handle is not held or cannot be duplicated, the copy carries handle -1 and handle_id 0.
Comm_Process_Identity Comm_Instance_Server_Identity(const Comm_Instance* instance) {
  if (instance == nullptr) return Comm_Process_Identity{0, 0, 0, -1, 0};
  Comm_Process_Identity copy = instance->server_identity;
  copy.handle = comm_handle_held(&copy) ? fcntl(copy.handle, F_DUPFD_CLOEXEC, 3) : -1;
  if (copy.handle < 0) copy.handle_id = 0;
  return copy;
}

// Allows one binding per transport type. A transport without accept gets all its connections here,
// a transport with accept starts with none, and any failure undoes the whole binding.
int Comm_Instance_Bind(Comm_Instance* instance, int32_t type, uint32_t max_connections, const char* address) {
  if (type == COMM_TRANSPORT_GENERIC) return COMM_UNKNOWN_TRANSPORT;
  comm_signal_block block;
  for (Comm_Binding* b = instance->bindings; b; b = b->next) {
    if (b->type == type) return COMM_ALREADY_BOUND;
  }
  const comm_proto* proto = comm_find_proto(type);
  if (proto == nullptr) return COMM_UNKNOWN_TRANSPORT;
  Comm_Binding* b = static_cast<Comm_Binding*>(comm_malloc(sizeof(Comm_Binding)));
  if (b == nullptr) return COMM_SYSTEM;
  std::memset(b, 0, sizeof(*b));
  b->type = type;
  b->max = max_connections;
  b->ops = &proto->ops;
  b->address = b->ops->init ? b->ops->init(address) : nullptr;
  // A null address means failure, so a transport whose init is absent cannot be bound either.
  if (b->address == nullptr) {
    comm_free(b);
    return COMM_SYSTEM;
  }
  // With max_connections 4 and a create that fails on the third, the two finished connections are
  // closed, the address is released and that code is returned. With 0 the loop makes none and the
  // binding still succeeds.
  if (b->ops->accept == nullptr) {
    for (uint32_t i = 0; i < max_connections; ++i) {
      Comm_Connection* conn = nullptr;
      int rc = b->ops->create(&conn, b->address);
      Comm_Entry* e = rc == COMM_OK ? static_cast<Comm_Entry*>(comm_malloc(sizeof(Comm_Entry))) : nullptr;
      if (rc == COMM_OK && e == nullptr) {
        // No entry owns this connection yet, so the unwinding loop below would miss it.
        comm_close_destroy(conn);
        rc = COMM_SYSTEM;
      }
      if (rc != COMM_OK) {
        while (b->entries) {
          Comm_Entry* old = b->entries;
          b->entries = old->next;
          comm_close_destroy(old->conn);
          comm_free(old);
        }
        if (b->ops->finit) b->ops->finit(b->address);
        comm_free(b);
        return rc;
      }
      *e = Comm_Entry{conn, 0, comm_now_ms(), b->entries};
      b->entries = e;
      ++b->count;
    }
  }
  // Linked as the last step, so the failure paths above never have to take a binding off the
  // instance.
  b->next = instance->bindings;
  instance->bindings = b;
  return COMM_OK;
}

int Comm_Instance_Is_Fd(const Comm_Instance* instance, const struct pollfd* entries, int count) {
  for (const Comm_Binding* b = instance->bindings; b; b = b->next) {
    for (const Comm_Entry* e = b->entries; e; e = e->next) {
      for (int i = 0; i < count; ++i) {
        // Compares descriptor numbers without looking at revents. The check for a negative rfd
        // keeps a closed connection from matching a poll entry disabled with fd -1.
        if (e->conn->rfd >= 0 && e->conn->rfd == entries[i].fd) return 1;
      }
    }
  }
  return 0;
}

int comm_instance_conn_count(const Comm_Instance* instance) {
  int n = 0;
  for (const Comm_Binding* b = instance->bindings; b; b = b->next) {
    for (const Comm_Entry* e = b->entries; e; e = e->next) ++n;
  }
  return n;
}

// Returns 1 after unlinking, closing and destroying the connection, and 0 if no binding holds it.
// Afterwards the caller's pointer is dead.
int comm_instance_remove_conn(Comm_Instance* instance, Comm_Connection* conn) {
  comm_signal_block block;
  for (Comm_Binding* b = instance->bindings; b; b = b->next) {
    for (Comm_Entry** link = &b->entries; *link; link = &(*link)->next) {
      Comm_Entry* e = *link;
      if (e->conn != conn) continue;
      *link = e->next;
      comm_drop_pending(conn);
      b->ops->close(conn);
      b->ops->destroy(conn);
      comm_free(e);
      // The count is unsigned, so the test keeps it from wrapping from 0 to 4294967295.
      if (b->count) --b->count;
      return 1;
    }
  }
  return 0;
}

// Unlike comm_instance_remove_conn, frees just the entry: the connection stays open, its pending
// requests stay listed, and closing it becomes the caller's task.
void comm_instance_detach_conn(Comm_Instance* instance, Comm_Connection* conn) {
  comm_signal_block block;
  for (Comm_Binding* b = instance->bindings; b; b = b->next) {
    for (Comm_Entry** link = &b->entries; *link; link = &(*link)->next) {
      Comm_Entry* e = *link;
      if (e->conn != conn) continue;
      *link = e->next;
      comm_free(e);
      if (b->count) --b->count;
      return;
    }
  }
}

// ---- Interface registry -------------------------------------------------------

comm_iface* comm_find_iface(uint32_t id, int kind) {
  for (comm_iface* i = comm_state().ifaces; i; i = i->next) {
    if (i->id == id && i->kind == kind) return i;
  }
  return nullptr;
}

namespace {

// Does not look for duplicates; both callers search first and keep the signals blocked across the
// search and the insertion.
int AddIface(uint32_t id, int kind, Comm_Dispatch dispatch, Comm_Reply_Callback callback) {
  comm_iface* entry = static_cast<comm_iface*>(comm_malloc(sizeof(comm_iface)));
  if (entry == nullptr) return COMM_SYSTEM;
  *entry = comm_iface{kind, id, dispatch, callback, comm_state().ifaces};
  comm_state().ifaces = entry;
  return COMM_OK;
}

}  // namespace

int Comm_Server_Interface_Register(const char* name, Comm_Dispatch dispatch) {
  const uint32_t id = Comm_Str_Hash(name);
  comm_signal_block block;
  // Names are compared by hash alone, so a second name with the same hash is refused too. A client
  // registration of the name has kind 0 and does not conflict.
  if (comm_find_iface(id, 1)) return COMM_ALREADY_REGISTERED;
  return AddIface(id, 1, dispatch, nullptr);
}

// Registering again is harmless when the callback is null or unchanged. An entry first made with a
// null callback accepts one later, but a callback once set is not replaced.
int Comm_Client_Interface_Register(const char* name, Comm_Reply_Callback callback) {
  const uint32_t id = Comm_Str_Hash(name);
  comm_signal_block block;
  comm_iface* entry = comm_find_iface(id, 0);
  if (entry == nullptr) return AddIface(id, 0, nullptr, callback);
  if (callback == nullptr || entry->callback == callback) return COMM_OK;
  if (entry->callback == nullptr) {
    entry->callback = callback;
    return COMM_OK;
  }
  return COMM_ALREADY_REGISTERED;
}

// Removes the server and the client entry of the name alike, and reports success even if there was
// none.
int Comm_Interface_Unregister(const char* name) {
  const uint32_t id = Comm_Str_Hash(name);
  comm_signal_block block;
  comm_iface** link = &comm_state().ifaces;
  while (*link) {
    comm_iface* entry = *link;
    if (entry->id == id) {
      *link = entry->next;
      comm_free(entry);
    } else {
      // The link moves on only past an entry that is kept; after a removal it already leads to the
      // next candidate.
      link = &entry->next;
    }
  }
  return COMM_OK;
}
