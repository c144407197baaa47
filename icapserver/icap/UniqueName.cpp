#include "icapserver/icap/UniqueName.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "icapserver/log/StringPrintf.h"

namespace ICAP_Parser {

namespace {

const char kSymbols[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";

// Counter state shared by both name forms.
time_t g_last_second = 0;
int32_t g_counter = 0;

char Symbol(int value) {
  if (value < 0) value = 0;
  // A leap second (60) has no symbol in the alphabet; "y" keeps the name at
  // full length and distinct from the names of second 59.
  if (value >= 60) return 'y';
  return kSymbols[value];
}

// The process id, asked for once per process: every body takes a name, and
// a fork (a new child) clears the remembered id.
volatile pid_t g_pid = 0;

void ForgetPid() { g_pid = 0; }

int ProcessId() {
  static const int registered = pthread_atfork(nullptr, nullptr, ForgetPid);
  (void)registered;
  if (g_pid == 0) g_pid = getpid();
  return static_cast<int>(g_pid);
}

}  // namespace

std::string make_unic_name(time_t now, int pid, bool with_pid) {
  struct tm t;
  localtime_r(&now, &t);
  std::string name;
  name += Symbol(t.tm_year % 60);
  name += Symbol(t.tm_mon);
  name += Symbol(t.tm_mday);
  name += Symbol(t.tm_hour);
  name += Symbol(t.tm_min);
  name += Symbol(t.tm_sec);
  name += Symbol(pid % 60);

  if (now == g_last_second) {
    ++g_counter;
  } else {
    g_counter = 0;
  }
  g_last_second = now;

  name += string_printf("%.3d", g_counter);
  if (with_pid) name += string_printf("%.5d", pid);
  return name;
}

bool is_body_file_of(const std::string& name, int pid) {
  if (pid < 0) return false;
  const std::string pid_text = string_printf("%.5d", pid);
  const size_t kSymbolCount = 7;
  const size_t kSuffix = 2;
  if (name.size() < kSymbolCount + 3 + pid_text.size() + kSuffix) return false;
  for (size_t i = 0; i < 6; ++i) {
    const char c = name[i];
    const bool leap = i == 5 && c == 'y';
    if (!leap && (c == '\0' || !strchr(kSymbols, c))) return false;
  }
  if (name[6] != kSymbols[pid % 60]) return false;
  const std::string suffix = name.substr(name.size() - kSuffix);
  if (suffix != "sb" && suffix != "mb") return false;
  const size_t pid_at = name.size() - kSuffix - pid_text.size();
  if (name.compare(pid_at, pid_text.size(), pid_text) != 0) return false;
  const std::string counter = name.substr(kSymbolCount, pid_at - kSymbolCount);
  // A 32-bit counter has at most ten digits.
  if (counter.size() > 10) return false;
  for (char c : counter)
    if (c < '0' || c > '9') return false;
  return counter.size() == 3 || counter[0] != '0';
}

std::string get_unic_name() { return make_unic_name(time(nullptr), ProcessId(), true); }

std::string get_short_unic_name() { return make_unic_name(time(nullptr), ProcessId(), false); }

}  // namespace ICAP_Parser
