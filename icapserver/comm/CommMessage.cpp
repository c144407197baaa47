// Comm messages: identifiers, the frame, packing, whole-message transfers and
// the registry of transport types.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>

#include "icapserver/comm/CommPrivate.h"

// Both flags are volatile sig_atomic_t so that a signal handler may set them while ordinary code
// reads them.
volatile sig_atomic_t comm_stopped = 0;
volatile sig_atomic_t comm_signal = 0;
Comm_Request_Hook comm_request_hook = nullptr;

// A function-local static exists from the first call on, whichever source file makes that call,
// and starts with empty lists.
comm_state_t& comm_state() {
  static comm_state_t state = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
  return state;
}

// ---- Memory and signals ---------------------------------------------------

void* comm_malloc(size_t size) { return comm_signal ? nullptr : std::malloc(size); }

// On null the old block remains valid and owned by the caller, as with realloc itself; Append
// relies on that.
void* comm_realloc(void* block, size_t size) { return comm_signal ? nullptr : std::realloc(block, size); }

// malloc and free are not async-signal-safe, so while comm_signal is set a block is leaked rather
// than freed.
void comm_free(void* block) {
  if (!comm_signal) std::free(block);
}

// This is a flag, not a counter: after two nested enters, the first leave already turns the heap
// functions back on.
void comm_signal_enter() { comm_signal = 1; }

void comm_signal_leave() { comm_signal = 0; }

void comm_server_stop() { comm_stopped = 1; }

void comm_signals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGRTMIN + 3);
  sigaddset(set, SIGRTMIN + 4);
}

// Keeps the previous mask, so blocks may nest: the inner one restores a mask in which the outer
// one's signals are still blocked.
comm_signal_block::comm_signal_block() {
  sigset_t set;
  comm_signals(&set);
  sigprocmask(SIG_BLOCK, &set, &old_);
}

comm_signal_block::~comm_signal_block() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

// Unblocks both signals whatever the mask was before, unlike the destructor above, which may leave
// them blocked.
void comm_unblock_signals() {
  sigset_t set;
  comm_signals(&set);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// ---- Identifiers ------------------------------------------------------------

uint32_t Comm_Str_Hash(const char* name) {
  // The lookup table for the reflected CRC-32 polynomial is built on the first call and reused by
  // later ones.
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  // Starts from 0 and does no final inversion, so the ids differ from what common CRC-32 tools
  // print for the same text. A null name gives 0.
  uint32_t crc = 0;
  if (name == nullptr) return crc;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    crc = (crc >> 8) ^ table[(crc ^ *p) & 0xFF];
  }
  return crc;
}

// ---- Packing ----------------------------------------------------------------

namespace {

// Adds n bytes at the end, growing the block when needed. The error flag is sticky: after one
// failure later appends do nothing, so callers can pack a whole message and leave the check to
// SendMessage.
void Append(Comm_Buffer* b, const void* bytes, uint64_t n) {
  if (b == nullptr || b->error) return;
  const uint64_t room = static_cast<uint64_t>(b->size) - b->used;
  if (room < n) {
    // A message larger than any receiver accepts is never built; the last
    // step of growth stops at that size.
    if (b->used + n > COMM_MAX_PAYLOAD) {
      b->error = 1;
      return;
    }
    const uint64_t missing = n - room;
    // Grows by at least 50 bytes to spare reallocations of small appends. With size 100, used 90
    // and n 30, 20 bytes are missing and the capacity becomes 150; with n 200, 190 are missing and
    // it becomes 290.
    uint64_t capacity = b->size + (missing > 50 ? missing : 50);
    // Cutting the capacity here still leaves enough room, because used + n was checked against the
    // same bound above.
    if (capacity > COMM_MAX_PAYLOAD) capacity = COMM_MAX_PAYLOAD;
    // The additional byte lies outside size, so packing never counts on it.
    char* block = static_cast<char*>(comm_realloc(b->data, capacity + 1));
    if (block == nullptr) {
      b->error = 1;
      return;
    }
    b->data = block;
    b->size = static_cast<uint32_t>(capacity);
  }
  if (n) std::memcpy(b->data + b->used, bytes, n);
  b->used += static_cast<uint32_t>(n);
}

// The count is widened before the multiplication; in 32 bits, 0x40000000 elements of 4 bytes would
// come out as 0. No count is written, so the reader must ask for the same numbers in the same
// order.
void PackU32(Comm_Buffer* b, const uint32_t* v, uint32_t n) { Append(b, v, uint64_t(n) * 4); }
void PackU16(Comm_Buffer* b, const uint16_t* v, uint32_t n) { Append(b, v, uint64_t(n) * 2); }
void PackU64(Comm_Buffer* b, const uint64_t* v, uint32_t n) { Append(b, v, uint64_t(n) * 8); }
void PackBytes(Comm_Buffer* b, const void* v, uint32_t n) { Append(b, v, n); }
// Writes the terminator too, which is how UnpackText finds the end. Null is packed like an empty
// text, and both are read back as null.
void PackText(Comm_Buffer* b, const char* text) {
  if (text == nullptr) text = "";
  Append(b, text, uint64_t(std::strlen(text)) + 1);
}

// Bytes left to read in a received buffer.
uint64_t Remaining(const Comm_Buffer* b) {
  // In a received buffer, size is the payload length and used the read position, whereas in one
  // being packed they are capacity and fill.
  if (b->data == nullptr || b->used >= b->size) return 0;
  return b->size - b->used;
}

// All or nothing: if fewer than n bytes remain it returns 0, leaves the position where it was and
// does not touch out. A null buffer instead fills out with zeros, also returning 0.
uint32_t Take(Comm_Buffer* b, void* out, uint64_t n) {
  if (b == nullptr) {
    if (n) std::memset(out, 0, n);
    return 0;
  }
  if (n == 0 || Remaining(b) < n) return 0;
  std::memcpy(out, b->data + b->used, n);
  b->used += static_cast<uint32_t>(n);
  return static_cast<uint32_t>(n);
}

// The result is in bytes, not elements: three 32-bit values read give 12.
uint32_t UnpackU32(Comm_Buffer* b, uint32_t* out, uint32_t n) { return Take(b, out, uint64_t(n) * 4); }
uint32_t UnpackU16(Comm_Buffer* b, uint16_t* out, uint32_t n) { return Take(b, out, uint64_t(n) * 2); }
uint32_t UnpackU64(Comm_Buffer* b, uint64_t* out, uint32_t n) { return Take(b, out, uint64_t(n) * 8); }
uint32_t UnpackBytes(Comm_Buffer* b, void* out, uint32_t n) { return Take(b, out, n); }

// Hands out an allocated copy that the caller frees. Null stands for an empty text as well as for
// nothing readable.
void UnpackText(Comm_Buffer* b, char** out) {
  *out = nullptr;
  if (b == nullptr || b->data == nullptr) return;
  const uint64_t left = Remaining(b);
  if (left == 0) return;
  const char* start = b->data + b->used;
  // The search is bounded by the bytes left, so a payload without a terminator is not read past
  // its end.
  const void* nul = std::memchr(start, '\0', left);
  if (nul == nullptr) {
    // Not terminated inside the payload: nothing sensible follows either.
    b->used = b->size;
    return;
  }
  const size_t length = static_cast<const char*>(nul) - start;
  if (length == 0) {
    // The lone terminator is consumed, so the next value is read from its proper place.
    b->used += 1;
    return;
  }
  char* text = static_cast<char*>(comm_malloc(length + 2));
  if (text == nullptr) return;
  std::memcpy(text, start, length + 1);
  b->used += static_cast<uint32_t>(length + 1);
  *out = text;
}

const Comm_Pack kLocalPack = {PackU32, PackU16, PackU64, PackBytes, PackText};
const Comm_Pack kNetworkPack = {PackU32, PackU16, PackU64, PackBytes, PackText};
const Comm_Unpack kLocalUnpack = {UnpackU32, UnpackU16, UnpackU64, UnpackBytes, UnpackText};
const Comm_Unpack kNetworkUnpack = {UnpackU32, UnpackU16, UnpackU64, UnpackBytes, UnpackText};

}  // namespace

// The zeroed state is a valid empty buffer: with null data and size 0, the first Append allocates
// through comm_realloc.
Comm_Buffer* comm_buffer_new() {
  Comm_Buffer* b = static_cast<Comm_Buffer*>(comm_malloc(sizeof(Comm_Buffer)));
  if (b) std::memset(b, 0, sizeof(*b));
  return b;
}

// Frees the structure as well as its data, so it suits buffers from comm_buffer_new and not one on
// the stack.
void comm_buffer_free(Comm_Buffer* buffer) {
  if (buffer == nullptr) return;
  comm_free(buffer->data);
  comm_free(buffer);
}

// ---- Transport registry ---------------------------------------------------

const comm_proto* comm_find_proto(int32_t type) {
  for (const comm_proto* p = comm_state().protos; p; p = p->next) {
    if (p->type == type) return p;
  }
  return nullptr;
}

// The result points into the registry entry and stays valid until Comm_Init frees that entry.
const Comm_Transport* Comm_Proto_Trans(int32_t type) {
  const comm_proto* p = comm_find_proto(type);
  return p ? &p->ops : nullptr;
}

const Comm_Pack* Comm_Get_Pack(const Comm_Connection* conn) {
  const comm_proto* p = conn ? comm_find_proto(conn->type) : nullptr;
  return p ? p->pack : nullptr;
}

const Comm_Unpack* Comm_Get_Unpack(const Comm_Connection* conn) {
  const comm_proto* p = conn ? comm_find_proto(conn->type) : nullptr;
  return p ? p->unpack : nullptr;
}

// Copies the function table, fills its gaps and links the entry once nothing more can fail. Type 0
// is taken as it stands; other types need an earlier registration and their own create, connect,
// listen, close and destroy. accept is neither required nor inherited: a null one tells
// Comm_Instance_Bind to make the connections in advance.
int Comm_Proto_Register(int32_t type, const Comm_Transport* ops) {
  comm_state_t& st = comm_state();
  if (ops == nullptr) return COMM_NOT_SUPPORTED;
  if (comm_find_proto(type)) return COMM_TRANSPORT_EXISTS;
  comm_proto* entry = static_cast<comm_proto*>(comm_malloc(sizeof(comm_proto)));
  if (entry == nullptr) return COMM_SYSTEM;
  entry->type = type;
  entry->ops = *ops;
  entry->pack = type == 3 ? &kNetworkPack : &kLocalPack;
  entry->unpack = type == 3 ? &kNetworkUnpack : &kLocalUnpack;
  if (type != 0) {
    const comm_proto* previous = st.protos;
    if (previous == nullptr || !ops->create || !ops->connect || !ops->listen || !ops->close ||
        !ops->destroy) {
      comm_free(entry);
      return COMM_NOT_SUPPORTED;
    }
    // Gaps are filled from the type registered just before, which has already filled its own, so
    // the order of registration decides what is inherited.
    Comm_Transport& t = entry->ops;
    if (!t.init) t.init = previous->ops.init;
    if (!t.finit) t.finit = previous->ops.finit;
    if (!t.read) t.read = previous->ops.read;
    if (!t.write) t.write = previous->ops.write;
    if (!t.set_blocking) t.set_blocking = previous->ops.set_blocking;
    if (!t.fdset) t.fdset = previous->ops.fdset;
  }
  const Comm_FdSet_Ops* fdset = entry->ops.fdset;
  bool shared = false;
  for (const comm_proto* p = st.protos; p; p = p->next) {
    // Types with the same fdset table share one pair of sets, so inheriting fdset adds no second
    // pair.
    if (p->ops.fdset == fdset) shared = true;
  }
  comm_fdset_reg* reg = nullptr;
  if (!shared && fdset) {
    reg = static_cast<comm_fdset_reg*>(comm_malloc(sizeof(comm_fdset_reg)));
    if (reg) {
      reg->type = type;
      reg->ops = fdset;
      reg->read_set = fdset->new_set(0);
      reg->write_set = fdset->new_set(1);
    }
    // Either set may have failed on its own, so each is freed if it exists; nothing has been
    // linked yet.
    if (!reg || !reg->read_set || !reg->write_set) {
      if (reg) {
        if (reg->read_set) fdset->free_set(reg->read_set);
        if (reg->write_set) fdset->free_set(reg->write_set);
        comm_free(reg);
      }
      comm_free(entry);
      return COMM_SYSTEM;
    }
  }
  entry->next = st.protos;
  st.protos = entry;
  if (reg) {
    reg->next = st.fdsets;
    st.fdsets = reg;
  }
  return COMM_OK;
}

// Empties and rebuilds the transport registry, then drops pending and stored records. Instances,
// interfaces and loop records stay. Bindings keep pointers into the transport entries freed here,
// so bind after this call, not before it.
int Comm_Init() {
  comm_state_t& st = comm_state();
  while (st.protos) {
    comm_proto* p = st.protos;
    st.protos = p->next;
    comm_free(p);
  }
  while (st.fdsets) {
    comm_fdset_reg* r = st.fdsets;
    st.fdsets = r->next;
    r->ops->free_set(r->read_set);
    r->ops->free_set(r->write_set);
    comm_free(r);
  }
  // The generic type comes first because the others are refused while the registry is empty and
  // take their missing functions from it.
  Comm_Proto_Register(COMM_TRANSPORT_GENERIC, comm_generic_transport());
  Comm_Proto_Register(COMM_TRANSPORT_PIPE, comm_pipe_transport());
  Comm_Proto_Register(COMM_TRANSPORT_UNIX, comm_unix_transport());
  // Each request buffer and partial reply is freed with its record, but the connection is not
  // closed here.
  while (st.pending) {
    comm_pending* p = st.pending;
    st.pending = p->next;
    comm_partial_free(&p->reply);
    comm_buffer_free(p->request);
    comm_free(p);
  }
  while (st.stored) {
    comm_stored* s = st.stored;
    st.stored = s->next;
    comm_free(s);
  }
  st.counter = 0;
  comm_stopped = 0;
  comm_signal = 0;
  return COMM_OK;
}

// ---- Whole transfers ------------------------------------------------------

int64_t comm_wait_check_ms = 200;

namespace {

// Comm_Client_Set_Wait_Check's function, or null.
Comm_Wait_Check client_wait_check = nullptr;

// Moves exactly size bytes or fails with COMM_SYSTEM, looping over wait and partial transfer. The
// clock belongs to the caller and outlives the call, so the header and payload of one frame count
// against a single deadline. On failure some bytes may already have moved, and the stream is then
// no longer at a frame boundary.
int Transfer(Comm_Connection* conn, char* p, uint32_t size, bool writing, comm_frame_clock* clock) {
  const comm_proto* proto = comm_find_proto(conn->type);
  if (proto == nullptr || proto->ops.fdset == nullptr) return COMM_SYSTEM;
  if (size == 0) return COMM_OK;
  const Comm_FdSet_Ops* ops = proto->ops.fdset;
  Comm_FdSet* set = ops->new_set(writing ? 1 : 0);
  if (set == nullptr) return COMM_SYSTEM;
  // A write starts its frame at once: the peer must take it in time.
  if (writing && !clock->started) {
    clock->started = 1;
    clock->end_ms = comm_now_ms() + comm_frame_deadline_ms;
  }
  // The wait check is consulted for clocks marked checked, which ClientClock makes; sends and the
  // server's receives go without it.
  const Comm_Wait_Check check = clock->checked ? client_wait_check : nullptr;
  int rc = COMM_OK;
  // A write tries first: a socket that takes the bytes at once needs no
  // wait for its readiness (a frame's parts go out with a system call
  // each). Nothing taken: it waits as a read does.
  bool try_first = writing;
  while (size > 0) {
    struct timeval limit;
    struct timeval* timeout = nullptr;
    int64_t left = -1;  // no limit
    // Until the clock has started, left stays -1 and the wait is unlimited.
    if (clock->started) {
      left = clock->end_ms - comm_now_ms();
      if (left <= 0) {
        rc = COMM_SYSTEM;
        break;
      }
    }
    if (try_first) {
      try_first = false;
      const int n = proto->ops.write(conn, p, size);
      if (n < 0) {
        rc = COMM_SYSTEM;
        break;
      }
      p += n;
      size -= static_cast<uint32_t>(n);
      continue;
    }
    // A long wait is cut into slices so that the check runs regularly: with 10000 ms left and an
    // interval of 200, this round waits 200, and so does a round without a limit.
    if (check != nullptr && (left < 0 || left > comm_wait_check_ms)) left = comm_wait_check_ms;
    if (left >= 0) {
      // 1500 ms become 1 second and 500000 microseconds.
      limit.tv_sec = static_cast<time_t>(left / 1000);
      limit.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
      timeout = &limit;
    }
    // A select-style wait rewrites the sets it is given, so the set is filled anew each round.
    ops->clear(set);
    if (ops->add(conn, set) != COMM_OK) {
      rc = COMM_SYSTEM;
      break;
    }
    const int ready = writing ? ops->wait(nullptr, set, timeout) : ops->wait(set, nullptr, timeout);
    // The check is asked just when a slice ran out with nothing ready; arriving data takes
    // precedence over its verdict.
    const int verdict = ready == 0 && check != nullptr ? check() : COMM_WAIT_ON;
    if (verdict == COMM_WAIT_ADVANCED) {
      // The serving process works on the request: its limit starts again.
      if (clock->restart_ms > 0) clock->end_ms = comm_now_ms() + clock->restart_ms;
    } else if (verdict != COMM_WAIT_ON) {
      rc = COMM_SYSTEM;
      break;
    }
    if (ready == 0 && timeout) continue;  // the deadline is checked above
    if (ready < 1) {
      rc = COMM_SYSTEM;
      break;
    }
    const int n = writing ? proto->ops.write(conn, p, size) : proto->ops.read(conn, p, size);
    if (n == 0 && writing) continue;  // nothing fitted after all: wait again
    // A read of 0 bytes is the peer's end, which is a failure here because bytes are still owed.
    if (n < 1) {
      rc = COMM_SYSTEM;
      break;
    }
    // For a read without a preset limit, the deadline starts with the first bytes that arrive, not
    // with the wait for them.
    if (!clock->started) {
      clock->started = 1;
      clock->end_ms = comm_now_ms() + comm_frame_deadline_ms;
    }
    p += n;
    size -= static_cast<uint32_t>(n);
  }
  ops->free_set(set);
  return rc;
}

// Type 3 is the one that sends its header words in network byte order; for the others the header
// goes out as it lies in memory.
void ToWire(Comm_Header* h, int32_t type) {
  if (type != 3) return;
  h->kind = htonl(h->kind);
  h->length = htonl(h->length);
  h->pid = htonl(h->pid);
  h->interface_id = htonl(h->interface_id);
  h->method_id = htonl(h->method_id);
}

// Must run once, and before CheckHeader, which compares host-order values. Running it twice would
// swap the words back on a little-endian host.
void FromWire(Comm_Header* h, int32_t type) {
  if (type != 3) return;
  h->kind = ntohl(h->kind);
  h->length = ntohl(h->length);
  h->pid = ntohl(h->pid);
  h->interface_id = ntohl(h->interface_id);
  h->method_id = ntohl(h->method_id);
}

// The checks of a received header (already in host order) against the
// expected ids: 0 or the refusing code.
int CheckHeader(const Comm_Header& h, uint32_t iface, uint32_t method) {
  // The interface is compared first, so a frame wrong in both ids reports the interface. A method
  // of 0 accepts any method.
  if (h.interface_id != iface) return COMM_WRONG_INTERFACE;
  if (method != 0 && h.method_id != method) return COMM_WRONG_METHOD;
  if (h.kind != 1) return COMM_WRONG_KIND;
  // The length comes from the peer: bound it before allocating.
  if (h.length > COMM_MAX_PAYLOAD) return COMM_SYSTEM;
  return COMM_OK;
}

// The header is taken by value because ToWire changes it in place; the caller's copy keeps host
// order.
int SendFrame(Comm_Connection* conn, Comm_Header h, const char* payload, uint32_t size) {
  ToWire(&h, conn->type);
  // A connection served from the caller's loop never waits: the frame is
  // queued and leaves as the peer takes it.
  comm_async_conn* record = comm_async_find(conn);
  if (record) return comm_async_queue(record, &h, payload, size);
  // One clock serves both writes, so with the default of 10000 ms the header and payload together
  // get ten seconds, not ten each.
  comm_frame_clock clock = {0, 0, 0, 0};
  int rc = comm_write_full(conn, &h, sizeof(h), &clock);
  if (rc == COMM_OK && size) rc = comm_write_full(conn, payload, size, &clock);
  return rc;
}

int SendMessage(Comm_Connection* conn, uint32_t iface, uint32_t method, Comm_Buffer* buffer) {
  // A buffer that failed while being packed is refused before the first byte goes out, so the peer
  // never sees half a message.
  if (buffer && buffer->error) return COMM_SYSTEM;
  const uint32_t used = buffer ? buffer->used : 0;
  const Comm_Header h = {1, used, 0, iface, method};
  return SendFrame(conn, h, used ? buffer->data : nullptr, used);
}

// Reads one message into buffer; the header's words go to *header.
int RecvMessage(Comm_Connection* conn, uint32_t* iface, uint32_t* method, Comm_Buffer* buffer,
                comm_frame_clock* clock) {
  Comm_Header h;
  // The ids passed in are the expected ones. The buffer is filled after everything has arrived and
  // is overwritten without freeing its old data, so it must not own any on entry.
  int rc = comm_read_full(conn, &h, sizeof(h), clock);
  if (rc != COMM_OK) return rc;
  FromWire(&h, conn->type);
  rc = CheckHeader(h, *iface, *method);
  if (rc != COMM_OK) return rc;
  if (h.length == 0) {
    buffer->data = nullptr;
    buffer->size = 0;
    buffer->used = 0;
  } else {
    char* block = static_cast<char*>(comm_malloc(static_cast<size_t>(h.length) + 1));
    if (block == nullptr) return COMM_SYSTEM;
    rc = comm_read_full(conn, block, h.length, clock);
    if (rc != COMM_OK) {
      // The buffer has not been given the block yet, so it is freed here.
      comm_free(block);
      return rc;
    }
    block[h.length] = '\0';
    buffer->data = block;
    buffer->size = h.length;
    buffer->used = 0;
  }
  buffer->error = 0;
  *iface = h.interface_id;
  *method = h.method_id;
  return COMM_OK;
}

// An interrupted call counts as nothing to do now, so the caller simply tries again later.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// For descriptors that are not sockets: true when one read or write cannot
// block now.
bool ReadyNow(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  // The zero timeout makes this a pure query. Errors and hang-ups count as ready, because the
  // following call then returns at once and reports them.
  return poll(&p, 1, 0) == 1 && (p.revents & (events | POLLERR | POLLHUP | POLLNVAL));
}

}  // namespace

int64_t comm_frame_deadline_ms = 10000;

// The monotonic clock is unaffected by changes of the system time, so deadlines hold. 3 s and
// 250000000 ns give 3250.
int64_t comm_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int comm_read_full(Comm_Connection* conn, void* buffer, uint32_t size, comm_frame_clock* clock) {
  return Transfer(conn, static_cast<char*>(buffer), size, false, clock);
}

// Transfer takes one pointer type for both directions; when writing it passes the bytes to the
// transport's write alone, so dropping const is sound.
int comm_write_full(Comm_Connection* conn, const void* bytes, uint32_t size, comm_frame_clock* clock) {
  return Transfer(conn, const_cast<char*>(static_cast<const char*>(bytes)), size, true, clock);
}

int comm_try_read(const Comm_Connection* conn, void* buffer, uint32_t size) {
  if (conn->rfd < 0) return -1;
  // MSG_DONTWAIT makes this single call non-blocking whatever mode the socket is in. A pipe fails
  // with ENOTSOCK and takes the polled path below.
  ssize_t n = recv(conn->rfd, buffer, size, MSG_DONTWAIT);
  if (n == -1 && errno == ENOTSOCK) {
    if (!ReadyNow(conn->rfd, POLLIN)) return COMM_WOULD_BLOCK;
    n = read(conn->rfd, buffer, size);
  }
  if (n >= 0) return static_cast<int>(n);
  return WouldBlock(errno) ? COMM_WOULD_BLOCK : -1;
}

int comm_try_write(const Comm_Connection* conn, const void* bytes, uint32_t size) {
  if (conn->wfd < 0) return -1;
  // MSG_NOSIGNAL turns a socket closed by the peer into an error return instead of a SIGPIPE.
  ssize_t n = send(conn->wfd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n == -1 && errno == ENOTSOCK) {
    if (!ReadyNow(conn->wfd, POLLOUT)) return COMM_WOULD_BLOCK;
    // A pipe that polls writable takes PIPE_BUF bytes without blocking.
    n = write(conn->wfd, bytes, size < PIPE_BUF ? size : PIPE_BUF);
  }
  if (n >= 0) return static_cast<int>(n);
  return WouldBlock(errno) ? COMM_WOULD_BLOCK : -1;
}

// Repeated calls resume where the last one stopped, since all progress is kept in partial. If 60
// bytes of a 100-byte payload have come, the next call asks for the remaining 40. It must start
// from a zeroed partial.
int comm_partial_read(Comm_Connection* conn, comm_partial* partial, uint32_t iface, uint32_t method) {
  for (;;) {
    char* dest;
    uint32_t want;
    if (partial->header_got < sizeof(Comm_Header)) {
      dest = reinterpret_cast<char*>(&partial->header) + partial->header_got;
      want = static_cast<uint32_t>(sizeof(Comm_Header)) - partial->header_got;
    } else if (partial->payload_got < partial->header.length) {
      dest = partial->payload + partial->payload_got;
      want = partial->header.length - partial->payload_got;
    } else {
      return 1;
    }
    const int n = comm_try_read(conn, dest, want);
    if (n == COMM_WOULD_BLOCK) return 0;
    // Both the peer's end and a failed read become COMM_SYSTEM. What was read so far stays in
    // partial until comm_partial_free.
    if (n <= 0) return COMM_SYSTEM;
    if (partial->header_got < sizeof(Comm_Header)) {
      partial->header_got += static_cast<uint32_t>(n);
      if (partial->header_got < sizeof(Comm_Header)) continue;
      // Reached once per frame, on the read that completes the header; from then on header_got
      // sends each pass to the payload.
      FromWire(&partial->header, conn->type);
      const int rc = CheckHeader(partial->header, iface, method);
      if (rc != COMM_OK) return rc;
      // The length has passed the bound in CheckHeader before it is used for the allocation.
      // Without a payload, the next pass returns 1 at once.
      if (partial->header.length) {
        partial->payload = static_cast<char*>(comm_malloc(static_cast<size_t>(partial->header.length) + 1));
        if (partial->payload == nullptr) return COMM_SYSTEM;
      }
    } else {
      partial->payload_got += static_cast<uint32_t>(n);
    }
  }
}

// Peeks, so the header is still there for the read that follows. Anything but a complete header
// gives 0, including a descriptor that is not a socket.
int comm_ack_waiting(const Comm_Connection* conn, uint32_t iface, uint32_t method) {
  if (conn->rfd < 0) return 0;
  Comm_Header h;
  ssize_t n;
  do {
    n = recv(conn->rfd, &h, sizeof(h), MSG_PEEK | MSG_DONTWAIT);
  } while (n == -1 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof(h))) return 0;
  FromWire(&h, conn->type);
  return CheckHeader(h, iface, method) == COMM_OK && h.length == 0 ? 1 : 0;
}

// Clearing the record lets it receive another frame, and makes a second call harmless because
// payload is then null.
void comm_partial_free(comm_partial* partial) {
  comm_free(partial->payload);
  std::memset(partial, 0, sizeof(*partial));
}

// The payload changes owner here. Clearing partial keeps a later comm_partial_free from freeing
// what the buffer now holds.
void comm_partial_take(comm_partial* partial, Comm_Buffer* buffer) {
  // comm_partial_read allocated one byte more than the length, which leaves room for this
  // terminator.
  if (partial->payload) partial->payload[partial->header.length] = '\0';
  buffer->data = partial->header.length ? partial->payload : nullptr;
  buffer->size = partial->header.length;
  buffer->used = 0;
  buffer->error = 0;
  if (partial->header.length == 0) comm_free(partial->payload);
  std::memset(partial, 0, sizeof(*partial));
}

namespace {

// The limits of a client's wait for the first byte of an acknowledgement
// and of a reply; 0: none.
int64_t client_wait_limit_ms = 0;
int64_t client_reply_limit_ms = 0;
// The last wait of a client call failed at its limit.
int client_wait_expired = 0;
// The last request of a client call was acknowledged.
int client_acknowledged = 0;

// A frame clock for an answer to this client: started at once under a
// limit, so that the whole frame must come within it, or within the limit
// after the wait check last found the serving process advancing.
comm_frame_clock ClientClock(int64_t limit_ms) {
  // Without a limit the clock is checked but not started: the first byte may take any time, and
  // then the frame deadline applies.
  comm_frame_clock clock = {0, 0, 1, 0};
  if (limit_ms > 0) {
    clock.started = 1;
    clock.end_ms = comm_now_ms() + limit_ms;
    clock.restart_ms = limit_ms;
  }
  return clock;
}

// Records whether a client's wait under `clock` failed because its limit
// passed; returns rc.
int NoteClientWait(int rc, const comm_frame_clock& clock, int64_t limit_ms) {
  // Tells a timeout from other failures: a peer that closes the connection before end_ms leaves
  // the flag at 0. The flag is rewritten by each wait, successful ones included.
  client_wait_expired = rc != COMM_OK && limit_ms > 0 && comm_now_ms() >= clock.end_ms ? 1 : 0;
  return rc;
}

}  // namespace

// Sets both limits, so a different limit for replies has to be set after this call. Zero or a
// negative value means none.
void Comm_Client_Set_Wait_Limit(int64_t milliseconds) {
  client_wait_limit_ms = milliseconds > 0 ? milliseconds : 0;
  client_reply_limit_ms = client_wait_limit_ms;
}

void Comm_Client_Set_Reply_Limit(int64_t milliseconds) { client_reply_limit_ms = milliseconds > 0 ? milliseconds : 0; }

int Comm_Client_Wait_Expired() { return client_wait_expired; }

int Comm_Client_Acknowledged() { return client_acknowledged; }

// Returns the previous check so that a caller can put it back after a temporary change.
Comm_Wait_Check Comm_Client_Set_Wait_Check(Comm_Wait_Check check) {
  const Comm_Wait_Check before = client_wait_check;
  client_wait_check = check;
  return before;
}

// Returns once the request is sent or queued. The acknowledgement is still to come and has to be
// taken from the connection before the reply.
int Comm_Send_Client_Request(Comm_Connection* conn, uint32_t interface_id, uint32_t method_id,
                             Comm_Buffer* request) {
  return SendMessage(conn, interface_id, method_id, request);
}

// Sends the request and waits for the acknowledgement, which carries the server's pid; the reply
// is fetched separately with Comm_Recv_Client. A null server_pid is allowed.
int Comm_Send_Client(Comm_Connection* conn, uint32_t interface_id, uint32_t method_id, Comm_Buffer* request,
                     int32_t* server_pid) {
  // Both flags are reset first, so after a failed send they do not still describe an earlier call.
  client_wait_expired = 0;
  client_acknowledged = 0;
  int rc = SendMessage(conn, interface_id, method_id, request);
  if (rc != COMM_OK) return rc;
  Comm_Header ack;
  comm_frame_clock clock = ClientClock(client_wait_limit_ms);
  // The clock is passed by reference, so the comparison sees an end that the wait check has moved
  // during the read.
  rc = NoteClientWait(comm_read_full(conn, &ack, sizeof(ack), &clock), clock, client_wait_limit_ms);
  if (rc != COMM_OK) return rc;
  FromWire(&ack, conn->type);
  client_acknowledged = 1;
  if (server_pid) *server_pid = static_cast<int32_t>(ack.pid);
  return COMM_OK;
}

int Comm_Send_Server(Comm_Connection* conn, uint32_t interface_id, uint32_t method_id, Comm_Buffer* reply) {
  return SendMessage(conn, interface_id, method_id, reply);
}

// The ids are expected values on entry and those of the frame on success. The acknowledgement must
// already have been read, or it would be taken for the reply.
int Comm_Recv_Client(Comm_Connection* conn, uint32_t* interface_id, uint32_t* method_id, Comm_Buffer* reply) {
  comm_frame_clock clock = ClientClock(client_reply_limit_ms);
  return NoteClientWait(RecvMessage(conn, interface_id, method_id, reply, &clock), clock, client_reply_limit_ms);
}

// Reads a whole request, then acknowledges it before the caller dispatches it, so the client
// learns early that it was received. The wait for a request to begin has no limit.
int Comm_Recv_Server(Comm_Connection* conn, uint32_t* interface_id, uint32_t* method_id,
                     Comm_Buffer* request) {
  comm_frame_clock clock = {0, 0, 0, 0};
  int rc = RecvMessage(conn, interface_id, method_id, request, &clock);
  if (rc != COMM_OK) return rc;
  // The hook runs between the complete request and its acknowledgement, so it has finished before
  // the client hears of the receipt.
  if (comm_request_hook) comm_request_hook();
  // The ids come from the request just read, so even a receive that accepted any method
  // acknowledges the actual one.
  const Comm_Header ack = {1, 0, static_cast<uint32_t>(getpid()), *interface_id, *method_id};
  // If this fails, request already holds its payload, which the caller still has to free.
  return SendFrame(conn, ack, nullptr, 0);
}
