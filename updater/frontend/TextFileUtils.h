// Small routines of the updater's front end on plain zero-terminated texts
// and paths: reading and writing a whole file, a trimmed copy of a text, a
// prefix test, an emptiness test and the kind of a path. Failures come back
// as values; nothing is logged.
//
// Public header: the front end's INI layer and temporary-folder code use it.
#ifndef UPDATER_FRONTEND_TEXTFILEUTILS_H
#define UPDATER_FRONTEND_TEXTFILEUTILS_H

// Reads the whole file at `path`, opened with `open_flags` plus O_NONBLOCK
// (mode 0644 when the flags create it). On success `*text` receives a buffer
// from malloc holding the content and a terminating NUL (release it with
// free) and the result is the number of bytes read; a file that shrinks while
// it is read gives the bytes that were there. On failure the result is -1 and
// no buffer is handed out. Files of 2 GiB or more are refused.
int ReadWholeFile(const char* path, int open_flags, char** text);

// Writes `text` (NULL writes nothing) to the file at `path`, opened with
// `open_flags` (callers pass no creation flag). 0 on success, -2 when the
// file does not exist, -1 on any other failure.
int WriteWholeFile(const char* path, int open_flags, const char* text);

// A copy of `text` without leading and trailing blanks, tabs, carriage
// returns and line feeds, from malloc (release it with free); NULL when
// nothing else is left or `text` is NULL.
char* TrimmedCopy(const char* text);

// 0 when `text` begins with `prefix`; -1 when either is empty or NULL or the
// text is shorter than the prefix; otherwise the strncmp of the prefix's
// length (non-zero).
int HasPrefix(const char* text, const char* prefix);

// True for NULL and for the empty text.
bool IsEmptyText(const char* text);

// 1 for a folder, 0 for a path that exists but is no folder, 2 for a missing
// or inaccessible path.
int GetPathKind(const char* path);

#endif  // UPDATER_FRONTEND_TEXTFILEUTILS_H
