// Registration of a scanning process with the kernel monitor device
// "/dev/moxmonitor" (ioctl 16), so that the monitor leaves the process's
// own file accesses alone. A machine without the device is normal: the
// calls then answer 2 and nothing else happens.
//
// Public header: the server's processes and the engine facade use it.
#ifndef ICAPSERVER_SERVER_MOXMONITOR_H
#define ICAPSERVER_SERVER_MOXMONITOR_H

namespace IcapServer {

struct moxmonitor_reginfo {
  int registered;
  int pid;
};
// 0 registered (or already by this process), 1 access refused or the
// request failed, 2 any other failure to open the device. A record marks
// the calling process registered even when the request fails; a null
// record registers on every call.
int moxmonitor_register(moxmonitor_reginfo* info);
// Clears both words; returns the record (null stays null).
moxmonitor_reginfo* moxmonitor_init_reginfo(moxmonitor_reginfo* info);
void moxmonitor_free_reginfo(moxmonitor_reginfo* info);

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_MOXMONITOR_H
