// vantord started as the first process of its pid namespace (a container's
// entry program).
//
// The first process of a pid namespace is its init: when it ends, the
// kernel ends every other process of the namespace. An ordinary start ends
// its first process as soon as the daemon is forked, which there would take
// the daemon with it. So that process forks at once, before it reads or
// makes anything: the child goes on as the server and becomes the daemon
// itself, without the forks of an ordinary start (Process::daemonize), and
// the first process stays as the namespace's init until the server ends:
// - it reaps every process that ends in the namespace (the orphans of the
//   namespace are its children);
// - it passes SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 on to the server, and
//   SIGINT (a terminal's interrupt) as SIGTERM: a container's stop, or a
//   signal from the terminal, acts as the same signal to the manager does;
// - once the server has ended, it waits for the namespace's other processes
//   to end, at most kInitDrainSeconds on the monotonic clock (the kernel
//   then ends what is left with it), and ends with the server's status: its
//   exit status, or 128 + the signal that ended it.
// The kernel gives a namespace's init only the signals it has handlers
// for: it has a handler for each, and takes them with sigwaitinfo while
// they are blocked, as the whole program keeps them.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_NAMESPACEINIT_H
#define ICAPSERVER_SERVER_NAMESPACEINIT_H

namespace IcapServer {

const int kInitDrainSeconds = 10;

// For the first process of a pid namespace only: returns in the forked
// server; never returns in the first process, which stays as the init.
void StayAsNamespaceInit();

// Whether this process is the server that StayAsNamespaceInit forked.
bool ForkedByNamespaceInit();

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_NAMESPACEINIT_H
