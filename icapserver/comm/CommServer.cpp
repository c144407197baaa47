// Comm servers: serving the requests of connections in the three modes
// (one process for all, a worker forked per connection, the caller's own
// loop) and accepting them.
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "icapserver/comm/CommPrivate.h"

// ---- Serving requests -----------------------------------------------------------

int comm_serve_requests(Comm_Instance* instance, Comm_Connection* conn, int wait_first, int repeat) {
  const comm_proto* proto = comm_find_proto(conn->type);
  if (proto == nullptr) return COMM_SYSTEM;
  const Comm_FdSet_Ops* ops = proto->ops.fdset;
  Comm_FdSet* set = nullptr;
  if (wait_first) {
    set = ops->new_set(0);
    if (set == nullptr) return COMM_SYSTEM;
  }
  int rc = COMM_OK;
  while (!comm_stopped) {
    if (wait_first) {
      ops->clear(set);
      if (ops->add(conn, set) != COMM_OK || ops->wait(set, nullptr, nullptr) < 1) {
        rc = COMM_SYSTEM;
        break;
      }
    }
    Comm_Buffer* request = comm_buffer_new();
    if (request == nullptr) {
      rc = COMM_SYSTEM;
      break;
    }
    uint32_t iface = instance->interface_id;
    uint32_t method = 0;
    rc = Comm_Recv_Server(conn, &iface, &method, request);
    if (rc != COMM_OK) {
      comm_buffer_free(request);
      break;
    }
    comm_iface* entry = comm_find_iface(iface, 1);
    const int result = entry && entry->dispatch ? entry->dispatch(conn, method, request, nullptr) : 0;
    comm_buffer_free(request);
    // A failed dispatch sent no reply (or could not send it): the client
    // would wait for it forever on a connection that is out of step, so the
    // connection ends instead.
    if (result != 0) {
      rc = result;
      break;
    }
    if (!repeat) break;
  }
  if (set) ops->free_set(set);
  return rc;
}

// ---- Serving in the three modes -------------------------------------------------

namespace {

// Ends a server process whose serving failed. A mode-2 instance is served
// from the caller's own process, which must never end because of it: there
// the failed connection is only dropped.
void EndServer(Comm_Instance* instance) {
  if (instance->mode != COMM_MODE_CALLER) comm_exit();
}

// Ends the server process when its instance has no connection left.
void RemoveOrExit(Comm_Instance* instance, Comm_Connection* conn) {
  comm_instance_remove_conn(instance, conn);
  if (comm_instance_conn_count(instance) == 0) EndServer(instance);
}

void AcceptedHandler(Comm_Connection* conn, void* user) {
  Comm_Instance* instance = static_cast<Comm_Instance*>(user);
  if (comm_serve_requests(instance, conn, 0, 0) == COMM_OK &&
      Comm_Set_Select(instance->select, conn, 0, AcceptedHandler, instance) == COMM_OK) {
    return;
  }
  comm_close_destroy(conn);
}

// A failed accept that says nothing about the listening socket: the process
// is out of descriptors or memory for a moment, or the peer went away first.
bool AcceptFailurePasses(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EAGAIN:
    case EINTR:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// How long a listener rests after such a failure before it accepts again.
const int64_t kAcceptBackoffMs = 50;

void LogAcceptFailure(int err) {
  syslog(LOG_WARNING, "Comm server: accept failed: %s; accepting again shortly", strerror(err));
}

// The forked modes rest in a wait that a stop still ends.
void AcceptBackoff(const Comm_Connection* listening) {
  const comm_proto* proto = comm_find_proto(listening->type);
  struct timeval rest = {0, static_cast<suseconds_t>(kAcceptBackoffMs * 1000)};
  if (proto && proto->ops.fdset) proto->ops.fdset->wait(nullptr, nullptr, &rest);
}

}  // namespace

void comm_mode_zero_handler(Comm_Connection* conn, void* user) {
  Comm_Instance* instance = static_cast<Comm_Instance*>(user);
  const bool caller_loop = instance->mode == COMM_MODE_CALLER;
  const comm_proto* proto = comm_find_proto(conn->type);
  if (proto->ops.accept) {
    Comm_Connection* accepted = nullptr;
    const int rc = proto->ops.accept(conn, &accepted);
    const int err = errno;
    if (rc == COMM_ACCEPT_REFUSED) {
      if (Comm_Set_Select(instance->select, conn, 0, comm_mode_zero_handler, instance) != COMM_OK)
        EndServer(instance);
      return;
    }
    if (rc != COMM_OK) {
      if (!AcceptFailurePasses(err)) {
        RemoveOrExit(instance, conn);
        return;
      }
      // The listener stays: it rests a moment and accepts again. The
      // caller's loop must not wait, so there it is left unarmed until
      // Comm_Server_Serve_Async finds the rest over.
      LogAcceptFailure(err);
      if (caller_loop) {
        instance->accept_resume_ms = comm_now_ms() + kAcceptBackoffMs;
        return;
      }
      AcceptBackoff(conn);
      if (Comm_Set_Select(instance->select, conn, 0, comm_mode_zero_handler, instance) != COMM_OK)
        EndServer(instance);
      return;
    }
    const bool armed = caller_loop
                           ? comm_async_adopt(instance, accepted, true)
                           : Comm_Set_Select(instance->select, accepted, 0, AcceptedHandler, instance) == COMM_OK;
    if (!armed) {
      EndServer(instance);
      comm_close_destroy(accepted);
    }
    if (Comm_Set_Select(instance->select, conn, 0, comm_mode_zero_handler, instance) != COMM_OK) EndServer(instance);
    return;
  }
  if (caller_loop) {
    // A connection held by the binding (no accept): served without waiting
    // from now on.
    if (!comm_async_adopt(instance, conn, false)) comm_instance_remove_conn(instance, conn);
    return;
  }
  if (comm_serve_requests(instance, conn, 0, 0) != COMM_OK) {
    RemoveOrExit(instance, conn);
    return;
  }
  Comm_Set_Select(instance->select, conn, 0, comm_mode_zero_handler, instance);
}

namespace {

[[noreturn]] void AcceptLoop(Comm_Instance* instance, Comm_Connection* listening) {
  const comm_proto* proto = comm_find_proto(listening->type);
  const Comm_FdSet_Ops* ops = proto->ops.fdset;
  Comm_FdSet* set = ops->new_set(0);
  if (set == nullptr) comm_exit();
  for (;;) {
    ops->clear(set);
    if (ops->add(listening, set) != COMM_OK || ops->wait(set, nullptr, nullptr) < 1 || comm_stopped)
      comm_exit();
    if (proto->ops.accept == nullptr) {
      if (comm_serve_requests(instance, listening, 0, 0) != COMM_OK) {
        comm_close_destroy(listening);
        comm_exit();
      }
      continue;
    }
    Comm_Connection* accepted = nullptr;
    const int rc = proto->ops.accept(listening, &accepted);
    const int err = errno;
    if (rc == COMM_ACCEPT_REFUSED) continue;
    if (rc != COMM_OK) {
      if (!AcceptFailurePasses(err)) comm_exit();
      LogAcceptFailure(err);
      AcceptBackoff(listening);
      continue;
    }
    const pid_t worker = fork();
    if (worker == 0) {
      comm_close_destroy(listening);
      comm_serve_requests(instance, accepted, 1, 1);
      comm_close_destroy(accepted);
      comm_exit();
    }
    comm_close_destroy(accepted);
  }
}

// Comm_Server_Set_Acceptor_Hook's function, or null.
Comm_Acceptor_Hook acceptor_hook = nullptr;

}  // namespace

void comm_mode_one_listener(Comm_Connection* conn, void* user) {
  Comm_Instance* instance = static_cast<Comm_Instance*>(user);
  const pid_t acceptor = fork();
  if (acceptor == 0) {
    if (acceptor_hook) acceptor_hook();
    comm_instance_detach_conn(instance, conn);
    AcceptLoop(instance, conn);
  }
  RemoveOrExit(instance, conn);
}

int comm_arm_all(Comm_Instance* instance, Comm_Select_State* state, Comm_Select_Handler handler) {
  for (Comm_Binding* b = instance->bindings; b; b = b->next) {
    for (Comm_Entry* e = b->entries; e; e = e->next) {
      const int rc = Comm_Set_Select(state, e->conn, 0, handler, instance);
      if (rc != COMM_OK) return rc;
    }
  }
  return COMM_OK;
}

void Comm_Server_Set_Request_Hook(Comm_Request_Hook hook) { comm_request_hook = hook; }

void Comm_Server_Set_Acceptor_Hook(Comm_Acceptor_Hook hook) { acceptor_hook = hook; }

int Comm_Server_Serve_Async(Comm_Instance* instance) {
  if (instance == nullptr || instance->mode != COMM_MODE_CALLER || !instance->server)
    return COMM_NOT_SUPPORTED;
  if (instance->select == nullptr) {
    Comm_Select_State* state = static_cast<Comm_Select_State*>(comm_malloc(sizeof(Comm_Select_State)));
    if (state == nullptr) return COMM_SYSTEM;
    Comm_Select_Init(state);
    if (comm_arm_all(instance, state, comm_mode_zero_handler) != COMM_OK) {
      Comm_Select_Finit(state);
      comm_free(state);
      return COMM_SYSTEM;
    }
    instance->select = state;
  }
  if (instance->accept_resume_ms != 0 && comm_now_ms() >= instance->accept_resume_ms) {
    // Arming is idempotent: only the resting listeners are armed again.
    instance->accept_resume_ms = 0;
    comm_arm_all(instance, instance->select, comm_mode_zero_handler);
  }
  struct timeval zero = {0, 0};
  return Comm_Select(instance->select, &zero);
}
