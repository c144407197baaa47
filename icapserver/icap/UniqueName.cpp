#include "icapserver/icap/UniqueName.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>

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

std::string get_unic_name() { return make_unic_name(time(nullptr), ProcessId(), true); }

std::string get_short_unic_name() { return make_unic_name(time(nullptr), ProcessId(), false); }

}  // namespace ICAP_Parser
