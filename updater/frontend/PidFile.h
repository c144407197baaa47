// The updater's pid file: it keeps two updaters from working at once.
//
// The path is `UpdaterConfig.m_pidFile`; an empty path switches the pid file
// off, and every operation then succeeds without touching anything. The file
// holds the process id and "\n". The lock is an fcntl write lock on the whole
// file: WritePidFile takes it just before the core's update or rollback and
// RemovePidFile gives it up and removes the file just after; CheckPidFile only
// looks whether another process holds it. The file is never opened through a
// symbolic link.
//
// Public header of the front end.
#ifndef UPDATER_FRONTEND_PIDFILE_H
#define UPDATER_FRONTEND_PIDFILE_H

// The open pid file while WritePidFile's lock is held; -1 otherwise.
extern int PidFileDescriptor;

// Whole-file fcntl locks without waiting. True when the lock was taken or
// given up.
bool LockPidFile(int descriptor);
bool UnlockPidFile(int descriptor);
// True when another process holds a lock on the file.
bool IsPidFileLockedElsewhere(int descriptor);

// False, after "Other tidewell instance is running." or the open failure,
// when the pid file is locked by another process or cannot be opened; a
// missing file is created empty.
bool CheckPidFile();
// Opens and locks the pid file and writes the process id; the descriptor stays
// open and locked. False, with its line, when another process holds the lock
// or the file cannot be opened or locked.
bool WritePidFile();
// Unlocks, closes and removes the pid file that WritePidFile wrote; true when
// nothing was written. False, with its line, when the file cannot be removed.
bool RemovePidFile();

#endif  // UPDATER_FRONTEND_PIDFILE_H
