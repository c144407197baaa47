// Signature test of the signed data files of update sources (anti-virus
// bases, index files, sites files and "updcfg.xml").
//
// A signed data file ends with one or more 64-byte signature records: the
// bytes CR, LF, ";" and a blank, a 22-byte signer name, a 36-character
// signature and the bytes 0xAD 0xAD. The signature text of a record is its 58
// bytes between the four opening and the two closing bytes. Index files name
// the signature text that a file must carry.
//
// The cryptographic check is the product's one signature check of data
// files (engine/sign) with the built-in key, reading the file through the
// updater's own file calls; SetDataFileSignatureCheck replaces it (tests of
// the code around it do).
//
// The text compared with an index's expectation is the text of the record
// that verified with the built-in key, never that of another record: a
// record appended behind a genuine one cannot stand in for it.
#ifndef UPDATER_HELPER_DATA_SIGNATURE_H
#define UPDATER_HELPER_DATA_SIGNATURE_H

#include "updater/helper/STRING.h"

class Log;

const int kSignatureRecordSize = 64;
const int kSignatureTextSize = 58;  // the buffer of a text holds one more byte, zero

// Results of the signature check and of this unit.
enum SignatureResult {
  kSignVerified = 0,
  kSignNotVerified = -1001,  // a record of the signer was found but did not verify
  kSignNoMemory = -1003,
  kSignNoKey = -1006,  // no key to try (also: no check installed)
  kSignCannotOpen = -1007,
  kSignTextUnreadable = -1012,
  kSignNoRecord = -1014,  // no record names the key's signer
  kSignReadFailed = -1015,
  kSignBufferTooSmall = -1016,
};

// The signature check: checks the file at `path` against the built-in key
// (no further keys, one verifying key suffices) reading it through the
// updater's file-access calls, and changes nothing on disk. On 0 it writes
// the signature text of the record that verified into `verifiedText`
// (kSignatureTextSize bytes and a zero); on failure it returns one of the
// negative results above and `verifiedText` is not used.
typedef int (*DataFileSignatureCheck)(const char* path, char* verifiedText);

// Replaces the check (NULL removes it, refusing every file); returns the one
// in use before.
DataFileSignatureCheck SetDataFileSignatureCheck(DataFileSignatureCheck check);

// Runs the check; kSignNoKey when it was removed.
int CheckDataFileSignature(const char* path);

// The signature text of the record that verified, into a zero-filled buffer
// of kSignatureTextSize + 1 bytes. 0, or the check's failure value, or
// kSignTextUnreadable when the check gave no complete text.
int ReadFileSignature(const char* path, char* buffer);

// ReadFileSignature; on success with a non-NULL `text` a newly allocated
// copy (malloc, kSignatureTextSize + 1 bytes) that the caller frees with
// free(). kSignNoMemory when the copy cannot be allocated.
int GetFileSignature(const char* path, char** text);

// True when `expected` is empty (the file is not read), or when the file
// carries a valid signature whose text equals `expected` byte by byte.
// Failures are logged at level 9 under "helper/data_signature".
bool VerifyFileSignature(const STRING& path, const STRING& expected, Log* log);

#endif  // UPDATER_HELPER_DATA_SIGNATURE_H
