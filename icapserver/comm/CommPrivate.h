// Internal header of the Comm library: the library's objects and its
// process-wide state. Only the library's own sources (and its tests) include
// it; users go through Comm.h.
#ifndef ICAPSERVER_COMM_COMMPRIVATE_H
#define ICAPSERVER_COMM_COMMPRIVATE_H

#include <signal.h>

#include "icapserver/comm/Comm.h"

// One connection of a binding.
struct Comm_Entry {
  Comm_Connection* conn;
  int32_t in_use;
  int64_t stamp_ms;  // CLOCK_MONOTONIC (comm_now_ms); set when made, taken and put back
  Comm_Entry* next;
};

// One transport bound to an instance.
struct Comm_Binding {
  int32_t type;
  uint32_t max;    // 0: no limit
  uint32_t count;  // connections made and not yet removed
  void* address;   // from the transport's init
  const Comm_Transport* ops;
  Comm_Entry* entries;  // newest first
  Comm_Binding* next;
};

struct Comm_Instance {
  int32_t mode;
  // Mode 2: after a failed accept the listening connections are armed again
  // from this time on (CLOCK_MONOTONIC milliseconds); 0 when not paused.
  int64_t accept_resume_ms;
  int32_t server_pgid;
  // Of the leader, read at its start, with the starter's end of the
  // socket that the server's processes hold (closed with the instance).
  Comm_Process_Identity server_identity;
  uint32_t interface_id;
  int32_t server;
  int32_t in_list;
  Comm_Binding* bindings;  // newest first
  Comm_Select_State* select;
  Comm_Instance* next_all;     // process-wide list
  Comm_Instance* next_client;  // client list (Comm_Instances)
};

struct Comm_Select_Entry {
  int32_t kind;  // 0 read readiness, 1 write readiness
  Comm_Connection* conn;
  Comm_Select_Handler handler;
  void* user;
  int32_t done;
  Comm_Select_Entry* next;
};

struct comm_proto {
  int32_t type;
  Comm_Transport ops;
  const Comm_Pack* pack;
  const Comm_Unpack* unpack;
  comm_proto* next;
};

struct comm_fdset_reg {
  int32_t type;
  const Comm_FdSet_Ops* ops;
  Comm_FdSet* read_set;
  Comm_FdSet* write_set;
  comm_fdset_reg* next;
};

struct comm_iface {
  int32_t kind;  // 1 server, 0 client
  uint32_t id;
  Comm_Dispatch dispatch;
  Comm_Reply_Callback callback;
  comm_iface* next;
};

// A frame read piece by piece from a connection that must never be waited
// on: the header, then the payload (length + 1 bytes, NUL-terminated).
struct comm_partial {
  Comm_Header header;
  uint32_t header_got;
  char* payload;
  uint32_t payload_got;
};

// A connection served from the caller's own loop (mode 2): its partial
// request and the reply bytes the peer has not taken yet.
struct comm_async_conn {
  Comm_Connection* conn;
  Comm_Instance* instance;
  int32_t owned;  // accepted here (closed with the record) or held by a binding
  comm_partial in;
  char* out;
  uint32_t out_size;  // capacity
  uint32_t out_used;
  uint32_t out_sent;
  comm_async_conn* next;
};

struct comm_pending {
  Comm_Buffer* request;
  uint32_t interface_id;
  uint32_t method_id;
  Comm_Connection* conn;
  int64_t sent_ms;  // CLOCK_MONOTONIC (comm_now_ms)
  int number;
  int32_t server_pid;
  int32_t ack_pending;  // the acknowledgement comes before the reply
  int32_t kill_pending;  // cancelled before the acknowledgement was read
  comm_partial reply;  // the reply as far as it has arrived
  comm_pending* next;
};

struct comm_stored {
  Comm_Connection* conn;
  int number;
  int64_t stored_ms;  // CLOCK_MONOTONIC (comm_now_ms)
  comm_stored* next;
};

struct comm_state_t {
  comm_proto* protos;
  comm_fdset_reg* fdsets;
  comm_iface* ifaces;
  Comm_Instance* instances;
  comm_pending* pending;
  comm_stored* stored;
  comm_async_conn* async;
  int counter;
};

comm_state_t& comm_state();
extern volatile sig_atomic_t comm_stopped;
extern volatile sig_atomic_t comm_signal;
// Comm_Server_Set_Request_Hook's function, or null.
extern Comm_Request_Hook comm_request_hook;

// Blocks SIGRTMIN+3 and SIGRTMIN+4 for one scope and restores the mask.
class comm_signal_block {
 public:
  comm_signal_block();
  ~comm_signal_block();
  comm_signal_block(const comm_signal_block&) = delete;
  comm_signal_block& operator=(const comm_signal_block&) = delete;

 private:
  sigset_t old_;
};
void comm_signals(sigset_t* set);
void comm_unblock_signals();

// Whether the identity's handle is the socket recorded with it in this
// process (Comm_Process_Identity). Safe in a signal handler.
bool comm_handle_held(const Comm_Process_Identity* identity);

const comm_proto* comm_find_proto(int32_t type);
const Comm_Transport* comm_generic_transport();
const Comm_Transport* comm_pipe_transport();
const Comm_Transport* comm_unix_transport();
int comm_fd_fits(int fd);

// Moves exactly size bytes (waiting with select between steps): 0 or 14.
// The wait for the first byte has no limit (a reply may take long to come);
// once bytes of the frame have moved, the rest must follow within
// comm_frame_deadline_ms, else 14: a peer that stalls mid-frame never holds
// a process for ever.
// A client's wait for its answer (checked set) also asks the process's
// wait check (Comm_Client_Set_Wait_Check) every comm_wait_check_ms; when
// the check tells that the serving process has advanced, a clock with a
// restart length ends that long after the check instead.
struct comm_frame_clock {
  int started;
  int64_t end_ms;  // CLOCK_MONOTONIC
  int checked;
  int64_t restart_ms;  // 0: the end never moves
};
extern int64_t comm_wait_check_ms;
extern int64_t comm_frame_deadline_ms;
int64_t comm_now_ms();
int comm_read_full(Comm_Connection* conn, void* buffer, uint32_t size, comm_frame_clock* clock);
int comm_write_full(Comm_Connection* conn, const void* bytes, uint32_t size, comm_frame_clock* clock);

// One attempt that never waits: bytes moved, 0 at the peer's end (reads),
// COMM_WOULD_BLOCK when nothing can move now, -1 on failure. Descriptors
// that are not sockets are polled first, so they need not be non-blocking.
const int COMM_WOULD_BLOCK = -2;
int comm_try_read(const Comm_Connection* conn, void* buffer, uint32_t size);
int comm_try_write(const Comm_Connection* conn, const void* bytes, uint32_t size);

// Reads what has arrived of a frame into partial without waiting. 1: the
// frame is complete (iface and method hold the expected ids on entry; 0 as
// method accepts any); 0: more is to come; otherwise the failing code
// (the peer's end, a refused header, a failed read).
int comm_partial_read(Comm_Connection* conn, comm_partial* partial, uint32_t iface, uint32_t method);
void comm_partial_free(comm_partial* partial);
// 1 when the whole of an acknowledgement (a header without payload that
// passes the checks of comm_partial_read) waits at the head of the
// connection's input, without taking it; 0 otherwise.
int comm_ack_waiting(const Comm_Connection* conn, uint32_t iface, uint32_t method);
// Turns a complete frame into a received buffer; the payload moves into it.
void comm_partial_take(comm_partial* partial, Comm_Buffer* buffer);

// Mode 2 (CommServerAsync.cpp): starts serving a connection from the
// caller's loop, accepted here (`owned`: closed with its record) or held by
// a binding; false when that failed (the caller then ends the connection).
bool comm_async_adopt(Comm_Instance* instance, Comm_Connection* conn, bool owned);
// The record of a connection served from the caller's loop, or null.
comm_async_conn* comm_async_find(const Comm_Connection* conn);
// Queues a whole frame for such a connection: 0 or 14.
int comm_async_queue(comm_async_conn* record, const Comm_Header* header, const char* payload, uint32_t size);
// Frees the records of an instance, closing the connections they own.
void comm_async_drop_instance(const Comm_Instance* instance);

Comm_Buffer* comm_buffer_new();
void comm_buffer_free(Comm_Buffer* buffer);

// Server side of the requests on conn: read, acknowledge, dispatch. A
// failed receive or a dispatch that returns non-zero ends the loop with that
// code, and the caller then ends the connection.
int comm_serve_requests(Comm_Instance* instance, Comm_Connection* conn, int wait_first, int repeat);
// The select handlers of a server's listening and bound connections
// (CommServer.cpp): of modes 0 and 2, which accepts a connection and serves
// it in turn (in mode 2 from the caller's loop) or serves one held by its
// binding; of mode 1, which forks the acceptor that then holds the
// listening connection and forks a worker per connection.
void comm_mode_zero_handler(Comm_Connection* conn, void* user);
void comm_mode_one_listener(Comm_Connection* conn, void* user);
// Arms every connection of the instance in `state` with `handler` (the
// instance as its user data): 0 or the failing code.
int comm_arm_all(Comm_Instance* instance, Comm_Select_State* state, Comm_Select_Handler handler);
// Removes one connection of an instance: pending request dropped, closed,
// destroyed, count decremented. Returns 1 when the instance held it.
int comm_instance_remove_conn(Comm_Instance* instance, Comm_Connection* conn);
int comm_instance_conn_count(const Comm_Instance* instance);
// Takes conn out of the instance's binding without closing it.
void comm_instance_detach_conn(Comm_Instance* instance, Comm_Connection* conn);
void comm_drop_pending(const Comm_Connection* conn);
comm_iface* comm_find_iface(uint32_t id, int kind);
void comm_close_destroy(Comm_Connection* conn);

#endif  // ICAPSERVER_COMM_COMMPRIVATE_H
