// Comm: the server's small procedural messaging library for calls between its
// own processes over local byte channels (UNIX stream sockets in practice).
//
// A call is a request from a client connection to a server process and a
// reply back, each a 20-byte header (five 32-bit words) followed by a payload
// of packed fields. Public functions are Comm_ plus words, internal ones
// comm_ plus words. Every operation returns a small code (COMM_OK and the
// others below) unless its comment says otherwise. Memory that crosses the
// library's boundary (buffer blocks, unpacked texts) comes from comm_malloc
// and is freed by its receiver with comm_free.
//
// Processes using the library are single-threaded. Call Comm_Init once per
// process before anything else. Server processes end on SIGRTMIN+3 when the
// service's handler calls comm_server_stop; SIGRTMIN+4 asks a worker to
// cancel its request. The library installs no handler for either; it blocks
// both while it changes its lists. A server process (modes 0 and 1) keeps
// standard input, output and error on /dev/null and forgets the log
// descriptor it inherited, so nothing it writes there reaches a client.
//
// Waiting: a call may wait for the first byte of a message without limit
// (a client process may set a limit for its synchronous calls with
// Comm_Client_Set_Wait_Limit, and a check that gives them up with
// Comm_Client_Set_Wait_Check); once a frame has started, the rest must move
// within 10 seconds, or the connection fails with COMM_SYSTEM. The mode-2
// loop, asynchronous requests sent with Comm_Send_Client_Request and the
// collection of asynchronous replies never wait for the serving process.
//
// Safety: UNIX-socket servers accept only peers of their own user id or root,
// clients only talk to such servers, and socket paths belong inside a private
// directory made by Comm_Private_Dir_Create.
#ifndef ICAPSERVER_COMM_COMM_H
#define ICAPSERVER_COMM_COMM_H

#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

// Result codes. 12 is not used.
enum {
  COMM_OK = 0,
  COMM_EMPTY_LIST = 1,          // no client instance in the list
  COMM_NOT_FOUND = 2,           // nothing stored under that number or for that connection
  COMM_NO_CONNECTION = 3,       // no free connection within the limit; connect/listen on a used one
  COMM_NOT_LISTENING = 4,       // accept on a connection that does not listen
  COMM_UNKNOWN_TRANSPORT = 5,   // transport 0 or not registered
  COMM_TRANSPORT_EXISTS = 6,    // transport type already registered
  COMM_NOT_SUPPORTED = 7,       // operation missing or not supported
  COMM_ALREADY_REGISTERED = 8,  // interface or instance already registered
  COMM_ALREADY_BOUND = 9,       // instance already bound to that transport type
  COMM_WRONG_INTERFACE = 10,    // received interface id differs from the expected one
  COMM_WRONG_METHOD = 11,       // received method id differs from the expected one
  COMM_WRONG_KIND = 13,         // received message kind is not 1
  COMM_SYSTEM = 14              // system failure, memory shortage, peer gone, bad frame
};

// Transport types registered by Comm_Init.
enum { COMM_TRANSPORT_GENERIC = 0, COMM_TRANSPORT_PIPE = 1, COMM_TRANSPORT_UNIX = 2 };

// Server modes of Comm_Server_Start.
enum {
  COMM_MODE_SINGLE = 0,  // one process serves every connection
  COMM_MODE_FORK = 1,    // an acceptor forks one worker per connection
  COMM_MODE_CALLER = 2   // served from the caller's own loop (Comm_Server_Serve_Async)
};

// Largest payload accepted from the wire or packed into a buffer.
const uint32_t COMM_MAX_PAYLOAD = 64u * 1024u * 1024u;
// Descriptors a Comm_FdSet can hold (0 to 9983).
const int COMM_FDSET_SIZE = 9984;

// The message frame header: five unsigned 32-bit words in host byte order
// (network byte order for transport type 3), then `length` payload bytes.
struct Comm_Header {
  uint32_t kind;          // always 1
  uint32_t length;        // payload bytes after the header
  uint32_t pid;           // 0; the serving process's id in the acknowledgement
  uint32_t interface_id;  // Comm_Str_Hash of the interface name
  uint32_t method_id;     // Comm_Str_Hash of the method name
};
static_assert(sizeof(Comm_Header) == 20, "the frame header is five 32-bit words");

// A marshalling buffer, used two ways.
//   building a message: data = packed bytes, size = capacity, used = bytes
//     packed, error set when growing failed (the send then refuses it);
//   a received message: data = payload followed by one NUL byte (or null for
//     an empty payload), size = payload length, used = read offset.
// A buffer being built starts all zero. The caller owns it and frees data
// with comm_free.
struct Comm_Buffer {
  char* data;
  uint32_t size;
  uint32_t used;
  uint32_t error;
};

// One transport connection.
enum { COMM_STATE_NEW = 0, COMM_STATE_CONNECTED = 1, COMM_STATE_LISTENING = 2, COMM_STATE_ACCEPTED = 3 };
struct Comm_Connection {
  int32_t type;   // transport type, selects the operation table
  int32_t state;  // COMM_STATE_*
  int32_t rfd;    // read descriptor, -1 when none
  int32_t wfd;    // write descriptor, -1 when none (sockets: same as rfd)
  void* data;     // owned by the transport
};

// A select set over descriptors 0 .. COMM_FDSET_SIZE-1 in the layout of the
// system's select sets, so that it can be handed to select directly.
struct Comm_FdSet {
  int32_t kind;     // 0 read set, 1 write set
  int32_t highest;  // highest descriptor held, -1 when empty
  uint32_t bits[COMM_FDSET_SIZE / 32];
};

// Descriptor-set operations of a transport (the three transports share one).
struct Comm_FdSet_Ops {
  // select() over both sets; -1 at once when the stop flag is set, -1 on
  // failure. A wait with a time-out returns 0 when a signal ends it early.
  int (*wait)(Comm_FdSet* read_set, Comm_FdSet* write_set, struct timeval* timeout);
  Comm_FdSet* (*new_set)(int kind);
  void (*free_set)(Comm_FdSet* set);
  void (*clear)(Comm_FdSet* set);
  // Adds the connection's read (read set) or write (write set) descriptor;
  // COMM_SYSTEM for a descriptor the set cannot hold, which is not added.
  int (*add)(const Comm_Connection* conn, Comm_FdSet* set);
  int (*test)(const Comm_Connection* conn, const Comm_FdSet* set);
  int (*empty)(const Comm_FdSet* set);
  void* reserved;
};

// The operation table of a transport type. Missing init, finit, read, write,
// set_blocking and fdset entries are taken at registration from the type
// registered before; accept is never inherited.
struct Comm_Transport {
  void* (*init)(const char* address);  // the binding's address record, or null
  void (*finit)(void* address);
  int (*create)(Comm_Connection** out, void* address);
  int (*connect)(Comm_Connection* conn);
  int (*listen)(Comm_Connection* conn);
  // COMM_ACCEPT_REFUSED: a peer was refused and closed; the listening
  // connection stays sound.
  int (*accept)(Comm_Connection* listening, Comm_Connection** out);
  int (*close)(Comm_Connection* conn);
  int (*destroy)(Comm_Connection* conn);
  // Called after readiness. read: bytes, 0 at the peer's end, or -1. write
  // never blocks: bytes, 0 when nothing fits now, or -1.
  int (*read)(Comm_Connection* conn, void* buffer, uint32_t size);
  int (*write)(Comm_Connection* conn, const void* bytes, uint32_t size);
  int (*set_blocking)(Comm_Connection* conn, int flag);
  const Comm_FdSet_Ops* fdset;
};
const int COMM_ACCEPT_REFUSED = -2;

// Pack operations: append fields without tags or padding, in host byte order.
struct Comm_Pack {
  void (*u32)(Comm_Buffer* buffer, const uint32_t* values, uint32_t n);
  void (*u16)(Comm_Buffer* buffer, const uint16_t* values, uint32_t n);
  void (*u64)(Comm_Buffer* buffer, const uint64_t* values, uint32_t n);
  void (*bytes)(Comm_Buffer* buffer, const void* bytes, uint32_t n);
  void (*text)(Comm_Buffer* buffer, const char* text);  // with its NUL; null packs as ""
};
// Unpack operations: the array slots return the bytes consumed (0 and the
// destination untouched when the payload holds too few; a null buffer
// zero-fills the destination). text gives a comm_malloc'd copy or null for an
// empty, absent or unterminated text.
struct Comm_Unpack {
  uint32_t (*u32)(Comm_Buffer* buffer, uint32_t* out, uint32_t n);
  uint32_t (*u16)(Comm_Buffer* buffer, uint16_t* out, uint32_t n);
  uint32_t (*u64)(Comm_Buffer* buffer, uint64_t* out, uint32_t n);
  uint32_t (*bytes)(Comm_Buffer* buffer, void* out, uint32_t n);
  void (*text)(Comm_Buffer* buffer, char** out);
};

struct Comm_Instance;
struct Comm_Select_Entry;

// Called by a server for every request of its interface; unpacks the request,
// does the work and sends the reply with Comm_Send_Server. A non-zero result
// fails the request: the server ends that connection, so the client sees a
// failure instead of waiting for a reply that never comes.
typedef int (*Comm_Dispatch)(Comm_Connection* conn, uint32_t method_id, Comm_Buffer* request, void* reserved);
// Called for the reply of an asynchronous request; reply is null when the
// reply could not be read (the connection is then removed after the call).
// On success the connection stays in use: the callback puts it back.
typedef void (*Comm_Reply_Callback)(Comm_Connection* conn, uint32_t method_id, Comm_Buffer* request,
                                    Comm_Buffer* reply);
typedef void (*Comm_Select_Handler)(Comm_Connection* conn, void* user);

// The state of one select loop: entries armed for read (kind 0) or write
// (kind 1) readiness, and recycled entries.
struct Comm_Select_State {
  Comm_Select_Entry* active;
  Comm_Select_Entry* spare;
};

// A list of client instances of one interface, newest first.
struct Comm_Instances {
  Comm_Instance* first;
};

// ---- Messages and marshalling -------------------------------------------

int Comm_Init();
int Comm_Proto_Register(int32_t type, const Comm_Transport* ops);
const Comm_Transport* Comm_Proto_Trans(int32_t type);
const Comm_Pack* Comm_Get_Pack(const Comm_Connection* conn);
const Comm_Unpack* Comm_Get_Unpack(const Comm_Connection* conn);
uint32_t Comm_Str_Hash(const char* name);

// Sends a request and reads the acknowledgement; *server_pid receives the id
// of the process that serves it.
int Comm_Send_Client(Comm_Connection* conn, uint32_t interface_id, uint32_t method_id, Comm_Buffer* request,
                     int32_t* server_pid);
// Sends a request and does not wait for anything: its acknowledgement is
// read, with the reply, by Comm_Client_Serve_Async once the request is
// stored with Comm_Client_Store_Sent. For calls made from a loop that must
// never wait on the serving process.
int Comm_Send_Client_Request(Comm_Connection* conn, uint32_t interface_id, uint32_t method_id,
                             Comm_Buffer* request);
// Reads a request (method 0 accepts any), calls the request hook (see
// Comm_Server_Set_Request_Hook) and acknowledges it.
int Comm_Recv_Server(Comm_Connection* conn, uint32_t* interface_id, uint32_t* method_id,
                     Comm_Buffer* request);
int Comm_Send_Server(Comm_Connection* conn, uint32_t interface_id, uint32_t method_id, Comm_Buffer* reply);
int Comm_Recv_Client(Comm_Connection* conn, uint32_t* interface_id, uint32_t* method_id, Comm_Buffer* reply);
// Bounds the wait for the first byte of an acknowledgement or a reply in
// this process's client calls (Comm_Send_Client, Comm_Recv_Client): past
// it the call fails with COMM_SYSTEM. 0 (the default) waits without limit.
// It sets the reply's limit too.
void Comm_Client_Set_Wait_Limit(int64_t milliseconds);
// Gives the reply (Comm_Recv_Client) a limit of its own: the serving
// process acknowledges a request as soon as it takes it, and replies once
// it has done the work, which may take long (a load of the bases). 0: no
// limit.
void Comm_Client_Set_Reply_Limit(int64_t milliseconds);
// 1 when this process's last Comm_Send_Client or Comm_Recv_Client failed
// because its limit passed (the serving process did not answer in time),
// else 0.
int Comm_Client_Wait_Expired();
// 1 when this process's last Comm_Send_Client got its acknowledgement: the
// serving process took the request (and works on it, or has answered),
// as against a request still waiting to be taken; else 0.
int Comm_Client_Acknowledged();
// A check that this process's client calls (Comm_Send_Client,
// Comm_Recv_Client) make while they wait for an acknowledgement or a
// reply, a few times a second (and at once when a signal ends the wait):
// COMM_WAIT_ON waits on; COMM_WAIT_ADVANCED tells that the serving process
// has moved on with its work since the last check, and the wait's limit
// (Comm_Client_Set_Wait_Limit, Comm_Client_Set_Reply_Limit) starts again
// from now, so that a limit bounds a serving process's silence, not a
// long request that it works through; any other result gives the call
// up, which then fails with COMM_SYSTEM (the caller drops the connection,
// whose answer would come late). For a wait that only the caller can tell
// to be hopeless or no longer wanted, or to be making progress, however
// long the limits. Null (the default): none. Returns the check that was
// set before.
enum { COMM_WAIT_ON = 0, COMM_WAIT_GIVE_UP = 1, COMM_WAIT_ADVANCED = 2 };
typedef int (*Comm_Wait_Check)();
Comm_Wait_Check Comm_Client_Set_Wait_Check(Comm_Wait_Check check);

// ---- Instances, interfaces, select loops and servers --------------------

// Instances and their bindings.
int Comm_Instance_Create(Comm_Instance** out);
int Comm_Instance_Destroy(Comm_Instance* instance, int remove);
int Comm_Instance_Bind(Comm_Instance* instance, int32_t type, uint32_t max_connections, const char* address);
int Comm_Instance_Is_Fd(const Comm_Instance* instance, const struct pollfd* entries, int count);
// The process group of a server started by Comm_Server_Start (modes 0, 1).
int32_t Comm_Instance_Server_Group(const Comm_Instance* instance);

// The processes of a server: which of them may still be signalled.

// A process by its number (in the caller's pid namespace) and, as
// /proc/<pid>/stat names it, its session and its start time (clock ticks
// after boot): a number given to another process since comes with another
// start time. /proc is read only where it shows the caller's own pid
// namespace (a pid namespace that shares the host's /proc names other
// processes, or none, by the same numbers); session and start time are 0
// where it does not.
//
// A server's leader (Comm_Instance_Server_Identity) comes with a handle
// too: a socket whose other end every process of the server's group holds
// from the server's start (it passes to each process the group forks, and
// the group's processes alone have it), so that the kernel tells the
// holder of the handle when the last of them has ended, in whatever pid
// namespace and whatever /proc. handle_id is the socket's inode, checked
// before each use: a copy of the identity in a process where the
// descriptor was closed (and its number perhaps reused) has no handle
// there. No handle: handle_id 0. The group's processes never hand the
// socket to a process outside the group (its descriptor is closed on exec,
// and the group's own servers close it).
struct Comm_Process_Identity {
  int32_t pid;
  int32_t session;
  uint64_t start_time;
  int32_t handle;
  uint64_t handle_id;
};
// The identity of the server's leader, read when it started (modes 0, 1),
// with a handle of its own (a duplicate of the instance's, which goes with
// the instance): the caller releases it with Comm_Process_Identity_Release
// once it no longer follows the group. All zero when the server did not
// start (such a server is never signalled); session and start time 0 when
// /proc could not be read for them, and no handle when the duplicate could
// not be made.
Comm_Process_Identity Comm_Instance_Server_Identity(const Comm_Instance* instance);
// Closes the identity's handle, if it has one in this process, and leaves
// it without: copies made of it before have none from then on either.
// Safe in a signal handler.
void Comm_Process_Identity_Release(Comm_Process_Identity* identity);
// The identity of a running process now (no handle): COMM_OK,
// COMM_NOT_FOUND when no process has that number, or COMM_SYSTEM (errno)
// when /proc could not be read for a passing reason (a full descriptor
// table), which says nothing of the process, or shows another pid
// namespace (ENOTSUP).
int Comm_Process_Identify(int32_t pid, Comm_Process_Identity* out);
// 1 while the process of that identity is stopped: by a stop signal (state
// 'T') or held by a tracer ('t'). 0 while it runs, sleeps or has ended, and
// for a number that another process has taken since; 0 also where /proc
// shows another pid namespace (nothing can be told there).
int Comm_Process_Is_Stopped(const Comm_Process_Identity* process);
// 1 while the process group led by leader->pid is provably the recorded
// one. With a handle: while a process of the group has not ended (a leader
// that has ended and waits to be reaped no longer counts). Without, by
// /proc: its leader runs (or waits to be reaped) with the recorded start
// time and session, or, the leader gone, every live member of the group is
// in that session and started no earlier. Else 0 with errno ESRCH: the
// group has ended and its number may belong to anyone; or 0 with another
// errno when /proc could not be read for a passing reason (a full
// descriptor table) or shows another pid namespace (ENOTSUP): nothing is
// known of the group then.
int Comm_Group_Is_Recorded(const Comm_Process_Identity* leader);
// 1 while a process of the recorded group still runs. With a handle: as
// above. Without, by /proc: its leader (not one that has ended and waits
// to be reaped by whoever reaps it) or, the leader ended, a live member as
// above. Else 0 with errno ESRCH, or with another errno when /proc could
// not be read for a passing reason or shows another pid namespace.
int Comm_Group_Is_Running(const Comm_Process_Identity* leader);
// Sends sig to that group only while Comm_Group_Is_Recorded holds, and
// never to the caller's own group: 1 sent, 0 not, with errno ESRCH when
// the group is not the recorded one (any more), EPERM for the caller's own
// group, another errno when the check or the kill failed for another
// reason. Both are safe in a signal handler.
int Comm_Group_Signal(const Comm_Process_Identity* leader, int sig);

// The interface registry.
int Comm_Server_Interface_Register(const char* name, Comm_Dispatch dispatch);
int Comm_Client_Interface_Register(const char* name, Comm_Reply_Callback callback);
int Comm_Interface_Unregister(const char* name);

// Select loops.
void Comm_Select_Init(Comm_Select_State* state);
void Comm_Select_Finit(Comm_Select_State* state);
int Comm_Set_Select(Comm_Select_State* state, Comm_Connection* conn, int kind, Comm_Select_Handler handler,
                    void* user);
// One pass: wait (null timeout: no limit) and call the handlers of the ready
// entries. 0, or COMM_SYSTEM when a wait failed or nothing was armed.
int Comm_Select(Comm_Select_State* state, struct timeval* timeout);

// Servers.
int Comm_Server_Start(Comm_Instance* instance, const char* interface_name, int mode, void (*prepare)());
// Called in a server process (every mode) for each request it reads, after
// the request and before its acknowledgement goes out. The client learns
// the serving process's id from the acknowledgement and may signal it from
// then on, so state that the process keeps for one request is reset here:
// a signal meant for this request always comes after the hook. A null hook
// (the default) calls nothing. Set it in the served process, e.g. in the
// prepare function of Comm_Server_Start; the workers forked in mode 1
// inherit it.
typedef void (*Comm_Request_Hook)();
void Comm_Server_Set_Request_Hook(Comm_Request_Hook hook);
// A function that a mode-1 server calls in its acceptor, right after the
// acceptor was forked: the server's leader hands each listening socket to
// a process of its own (the acceptor, a member of the leader's group) at
// the socket's first connection and ends once it holds none, and the
// acceptor forks the workers. The acceptor's id thus tells its starter
// which process serves the socket from then on, without a walk through
// every process. A null hook (the default) calls nothing. Set it in the
// served process, e.g. in the prepare function of Comm_Server_Start.
typedef void (*Comm_Acceptor_Hook)();
void Comm_Server_Set_Acceptor_Hook(Comm_Acceptor_Hook hook);
// One pass of a mode-2 server that never waits: a request or a reply that is
// only partly through stays with its connection until the next readiness. A
// listener whose accept failed for a passing reason rests a moment first.
int Comm_Server_Serve_Async(Comm_Instance* instance);
// Stops a server started by Comm_Server_Start and destroys the instance.
// A server of modes 0 and 1 is signalled to stop and waited for until its
// processes (whose requests end first) have ended; after two minutes what
// is left of it is killed. COMM_SYSTEM (errno) when the server's group
// could not be checked for a passing reason (a full descriptor table): it
// was not signalled and may still run; the instance is destroyed all the
// same. The caller's SIGCHLD disposition is changed during the wait only
// where it has ended children discarded (ignored, SA_NOCLDWAIT), so that a
// SIGCHLD pending for a caller's handler is never lost.
int Comm_Server_Stop(Comm_Instance* instance);
// A function that Comm_Server_Stop calls in the stopping process at each
// step of its wait for the server's processes to end: with 1 as a process
// of the server has ended, with 0 a few times a second otherwise. For
// a caller that must tell a stop whose server works through its last
// requests from one whose server does nothing. Null (the default): none.
// The wait uses SIGALRM and the real-time interval timer meanwhile.
typedef void (*Comm_Stop_Wait_Hook)(int ended);
void Comm_Server_Set_Stop_Wait_Hook(Comm_Stop_Wait_Hook hook);

void comm_server_stop();
void comm_signal_enter();
void comm_signal_leave();
// Ends a server process with _exit: no exit handlers, no stdio flush.
[[noreturn]] void comm_exit();
void* comm_malloc(size_t size);
void* comm_realloc(void* block, size_t size);
void comm_free(void* block);

// ---- Clients --------------------------------------------------------------

void Comm_Instances_Create(Comm_Instances* list);
int Comm_New_Instance(Comm_Instances* list, const char* interface_name, Comm_Instance* instance);
void Comm_Client_Instances_Destroy(Comm_Instances* list);
int Comm_Client_Get_Fd(Comm_Instances* list, Comm_Connection** out, int no_retry);
int Comm_Client_Put_Fd(Comm_Instances* list, Comm_Connection* conn);
int Comm_Client_Remove_Fd(Comm_Instances* list, Comm_Connection* conn);
// Records a sent asynchronous request; the library owns the buffer from then
// on. The request number, or -1.
int Comm_Client_Store_Params(Comm_Buffer* request, uint32_t method_id, uint32_t interface_id,
                             Comm_Connection* conn, const int32_t* server_pid);
// The same for a request sent by Comm_Send_Client_Request, whose
// acknowledgement (and the serving process's id) is still to come.
int Comm_Client_Store_Sent(Comm_Buffer* request, uint32_t method_id, uint32_t interface_id,
                           Comm_Connection* conn);
// Handles the replies that have arrived, without waiting (a reply that is
// only partly there is kept and completed later); the number of requests
// still pending in the process.
int Comm_Client_Serve_Async(Comm_Instances* list);
// Sends SIGRTMIN+4 to the worker serving that request, provided it belongs
// to the process group of the server on the request's connection. 0 when
// sent, COMM_NOT_FOUND otherwise. A request stored with
// Comm_Client_Store_Sent whose acknowledgement has not arrived yet gets the
// signal when Comm_Client_Serve_Async reads it (0 then).
int Comm_Kill_Request(int number);
int Comm_Server_Store_Fd(Comm_Connection* conn);
int Comm_Server_Get_Fd(int number, Comm_Connection** out);
// Adds every connection's read descriptor to a select set of the caller;
// COMM_SYSTEM when a descriptor did not fit the set (it is left out).
int Comm_Instances_Export_FdSet(Comm_Instances* list, int* highest, fd_set* set);
int Comm_Instance_Export_FdSet(Comm_Instance* instance, int* highest, fd_set* set);
// Calls fn(user, {read descriptor, POLLIN, 0}) for every connection in use.
void Comm_Instances_Export_Fd(Comm_Instances* list, void* user, void (*fn)(void* user, struct pollfd entry));
void Comm_Instance_Export_Fd(Comm_Instance* instance, void* user,
                             void (*fn)(void* user, struct pollfd entry));
int Comm_Instances_Is_Fd(Comm_Instances* list, const struct pollfd* entries, int count);

// ---- Private socket directories -------------------------------------------

// Makes a new directory of mode 0700 under TMP, else TEMP (each only when
// readable and writable), else "/tmp", and writes its path to out: the
// folder followed by "/vantor-comm-" and six characters.
int Comm_Private_Dir_Create(char* out, size_t out_size);
// How many characters Comm_Private_Dir_Create adds to the folder's path.
const size_t COMM_PRIVATE_DIR_NAME_LENGTH = sizeof("/vantor-comm-XXXXXX") - 1;
// Opens such a directory for work inside it, without following a link at
// its name: only a directory of the process's effective user that no other
// user may enter (no group or other permission bits). The descriptor
// (close-on-exec), or -1 with errno ENOENT when nothing is at the name,
// ELOOP or ENOTDIR when a link or another file is, EPERM when the directory
// is another user's or open to others. Any other errno (EMFILE, ENFILE,
// ENOMEM, ...) is a passing failure that says nothing of the directory.
// Safe in a signal handler.
int Comm_Private_Dir_Open(const char* dir);
// 1 when an errno of Comm_Private_Dir_Open shows that the name holds
// something other than a private directory of the process's user (ELOOP,
// ENOTDIR, EPERM); 0 for ENOENT (nothing there) and for a passing failure,
// on which nothing about the directory may be decided.
int Comm_Private_Dir_Is_Foreign(int error);
// Removes the sockets inside the directory open as dir_fd, but the one
// named `keep` (none when null); nothing else in it is touched.
void Comm_Private_Dir_Clear(int dir_fd, const char* keep);
// Removes the socket file at `path` (a name inside such a directory),
// reached through the directory opened as above: nothing when the
// directory at that name is not the process's own private one, or the
// name is not a socket. Safe in a signal handler.
int Comm_Private_Socket_Remove(const char* path);
// Removes such a directory and the sockets left inside it, through the
// descriptor above: a link, another user's directory or one open to others
// at the name is left alone (COMM_SYSTEM; COMM_NOT_FOUND when nothing is
// there). When the directory cannot be opened for a passing reason, it
// goes only if it is empty and its status shows it to be the process's
// user's private one (else COMM_SYSTEM with that reason in errno).
int Comm_Private_Dir_Remove(const char* dir);

#endif  // ICAPSERVER_COMM_COMM_H
