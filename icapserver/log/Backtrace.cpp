/*
 * Walks the current call stack into an address array, turns it into text with dladdr and the
 * demangler, and appends that text to a file in a per-process directory. The unwinder fills the
 * array first, then saved frame pointers extend it from the last frame reported. The array and
 * text buffers live on the stack and need more than 64 KB of it. The change of working directory
 * outlasts the call, so later relative paths resolve there.
 */
#include "icapserver/log/Backtrace.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

// The demangler's callback form works on the stack alone (no malloc), which
// is what a signal handler needs; it lives in libsupc++.
extern "C" int __gcclibcxx_demangle_callback(const char* mangled,
                                             void (*callback)(const char*, size_t, void*), void* opaque);

namespace qvbacktrace {
namespace {

const int kMaxAddresses = 128;
const unsigned kTextSize = 64500;
const size_t kDemangledSize = 2048;

#if defined(__i386__)
const int kFramePointerRegister = 5;  // %ebp
#elif defined(__x86_64__)
const int kFramePointerRegister = 6;  // %rbp
#else
#error "unsupported architecture"
#endif

struct WalkState {
  void** addresses;
  int capacity;
  int count;  // -1 until the walker's own frame has gone by
  uintptr_t frame_pointer;
  uintptr_t cfa;
  bool called;
};

_Unwind_Reason_Code WalkFrame(struct _Unwind_Context* context, void* opaque) {
  WalkState* state = static_cast<WalkState*>(opaque);
  state->called = true;
  // The first call only moves count from -1 to 0, so the second frame lands in index 0.
  if (state->count != -1) {
    state->addresses[state->count] = reinterpret_cast<void*>(_Unwind_GetIP(context));
  }
  ++state->count;
  // Any code but _URC_NO_REASON ends the walk; going on would store past the array at the next
  // call.
  if (state->count >= state->capacity) return _URC_END_OF_STACK;
  state->frame_pointer = static_cast<uintptr_t>(_Unwind_GetGR(context, kFramePointerRegister));
  state->cfa = static_cast<uintptr_t>(_Unwind_GetCFA(context));
  return _URC_NO_REASON;
}

struct DemangleSink {
  char* out;
  size_t used;
  bool overflow;
};

void AppendDemangled(const char* text, size_t length, void* opaque) {
  DemangleSink* sink = static_cast<DemangleSink*>(opaque);
  if (sink->overflow) return;
  // The >= keeps a byte for the NUL: with 2000 used, 47 more characters fit and 48 do not.
  if (sink->used + length >= kDemangledSize) {
    sink->overflow = true;
    return;
  }
  memcpy(sink->out + sink->used, text, length);
  sink->used += length;
  sink->out[sink->used] = '\0';
}

// Demangles `name` into `out` (kDemangledSize bytes); a name that is not a
// mangled C++ name, or that does not fit, gives an empty text.
void Demangle(const char* name, char* out) {
  out[0] = '\0';
  if (!name || name[0] != '_' || name[1] != 'Z') return;
  DemangleSink sink = {out, 0, false};
  // Pieces may already be in out when the demangler fails or the sink overflows, so a partial name
  // is wiped.
  if (__gcclibcxx_demangle_callback(name, AppendDemangled, &sink) != 0 || sink.overflow) out[0] = '\0';
}

bool MakeAndEnter(const char* directory) {
  // EEXIST lets a later call reuse the directory; if the name belongs to a plain file, chdir fails
  // instead.
  if (mkdir(directory, 0700) != 0 && errno != EEXIST) return false;
  return chdir(directory) == 0;
}

}  // namespace

int qvbacktrace(void** addresses, int capacity) {
  if (capacity <= 0) return 0;
  WalkState state = {addresses, capacity, -1, 0, 0, false};
  _Unwind_Backtrace(WalkFrame, &state);
  if (!state.called) return 0;
  if (state.count < 0) state.count = 0;
  if (state.count > capacity) state.count = capacity;

  // A null last address is left out of the count, and the frame pointers are not followed.
  if (state.count > 1 && addresses[state.count - 1] == nullptr) return state.count - 1;

  // The unwinder stops at frames without unwind tables; go on along the saved
  // frame pointers as long as they stay above the last frame and aligned.
  uintptr_t fp = state.frame_pointer;
  // The stack grows down, so the callers' frame records are expected above the last frame's CFA.
  const uintptr_t floor = state.cfa;
  while (state.count < capacity && state.count > 0) {
    if (fp == 0 || fp < floor || fp % 4 != 0) break;
    // A frame record is two words: the caller's saved frame pointer, then the return address.
    const uintptr_t* frame = reinterpret_cast<const uintptr_t*>(fp);
    uintptr_t next = frame[0];
    uintptr_t ret = frame[1];
    if (ret == 0) break;
    addresses[state.count++] = reinterpret_cast<void*>(ret);
    // The address just stored is kept. Since fp must rise strictly, a looped chain cannot keep the
    // walk going.
    if (next <= fp) break;  // frames grow upwards; anything else is garbage
    fp = next;
  }
  return state.count;
}

unsigned qvbacktrace_symbols(void* const* addresses, unsigned count, char* buffer, unsigned size) {
  if (size == 0) return 0;
  buffer[0] = '\0';
  if (count == 0 || size == 1) return 0;
  unsigned written = 0;
  char demangled[kDemangledSize];
  for (unsigned i = 0; i < count && written < size - 1; ++i) {
    const unsigned long address = reinterpret_cast<uintptr_t>(addresses[i]);
    Dl_info info;
    int n;
    if (dladdr(addresses[i], &info) != 0) {
      const char* object = info.dli_fname ? info.dli_fname : "";
      const char* symbol = info.dli_sname ? info.dli_sname : "";
      Demangle(info.dli_sname, demangled);
      n = snprintf(buffer + written, size - written, "[0x%08lx] in %20s %s '%s'\n", address, object, symbol,
                   demangled);
    } else {
      n = snprintf(buffer + written, size - written, "[0x%08lx] unknown\n", address);
    }
    if (n < 0) break;
    // snprintf returns the length it wanted, not what it stored. With size 100 and 60 written,
    // room is 39, so a 50-character line moves written to 99 and ends the loop.
    unsigned room = size - written - 1;
    written += (static_cast<unsigned>(n) > room) ? room : static_cast<unsigned>(n);
  }
  return written;
}

void change_dir_and_backtrace(int signal_number, const char* directory) {
  if (!directory || !MakeAndEnter(directory)) return;
  char pid_name[20];
  snprintf(pid_name, sizeof pid_name, "%i", static_cast<int>(getpid()));
  if (!MakeAndEnter(pid_name)) return;

  void* addresses[kMaxAddresses];
  int count = qvbacktrace(addresses, kMaxAddresses);

  char text[kTextSize];
  int n = snprintf(text, sizeof text, "%u Backtrace on signal %u size %u:\n",
                   static_cast<unsigned>(time(nullptr)), static_cast<unsigned>(signal_number),
                   static_cast<unsigned>(count));
  unsigned used =
      (n < 0) ? 0 : (static_cast<unsigned>(n) >= sizeof text ? sizeof text - 1 : static_cast<unsigned>(n));
  // used is at most sizeof text - 1 here, so the size passed on is at least 1.
  used += qvbacktrace_symbols(addresses, static_cast<unsigned>(count), text + used, sizeof text - used);

  // O_APPEND keeps earlier traces in the same file; O_NOFOLLOW makes the open fail when
  // "backtrace" is a symbolic link.
  int fd = open("backtrace", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, text, used);
  (void)ignored;
  close(fd);
}

}  // namespace qvbacktrace
