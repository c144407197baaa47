// moxio::OpenIdentified: opening again a file on disk that was opened once
// before, only as that file.
//
// The name is looked at without opening what it leads to (O_PATH, links
// followed as any open follows them); the descriptor's status says what the
// name leads to now, and only the regular file of the expected device and
// inode is then opened, through that descriptor (/proc/self/fd), never
// through the name again. So a device, a FIFO or another file that was put
// at the name, or at a folder above it, is never opened at all, not even
// for a moment, and nothing is created or cut.
//
// Needs /proc; without it every such open fails. OpenIdentifiedAt, which
// opens a name of a folder held open, works with or without /proc.
//
// Public header of the engine's file layer.
#ifndef ENGINE_MOXIO_OPENIDENTIFIED_H
#define ENGINE_MOXIO_OPENIDENTIFIED_H

#include "engine/moxio/IFile.h"

namespace moxio {

// Opens the file that `path` leads to with `flags` (O_RDONLY, O_WRONLY or
// O_RDWR and modifiers such as O_CLOEXEC; O_CREAT, O_TRUNC, O_EXCL,
// O_NOFOLLOW and O_NONBLOCK are dropped) when it is the regular file that
// `expected` identifies (never for the identity {0, 0}). The descriptor, in
// blocking mode and close-on-exec whatever `flags` say, or -1.
int OpenIdentified(const char* path, int flags, const TFileId& expected);

// Opens `entry`, one name of the folder `folder` (a descriptor of it; an
// O_PATH one will do), with `flags` as OpenIdentified takes them, when it is
// the regular file that `expected` identifies. A link at `entry` is never
// followed, and nothing is waited for. Where /proc is mounted, the name is
// looked at first and only the file looked at is opened, as OpenIdentified
// does; without /proc the name itself is opened without following a link,
// without waiting and without taking a terminal, and kept only when it is
// that file (a FIFO or device swapped in at that moment is opened that once,
// and closed). The descriptor, in blocking mode and close-on-exec whatever
// `flags` say, or -1.
int OpenIdentifiedAt(int folder, const char* entry, int flags, const TFileId& expected);

// True when `fd` is a regular file with the identity `expected`.
bool IsIdentified(int fd, const TFileId& expected);

}  // namespace moxio

#endif  // ENGINE_MOXIO_OPENIDENTIFIED_H
