// The messages of the engine service's two RPC interfaces over Comm, field
// by field, and their marshalling.
//
//   "manager" (the engine-manager daemon):
//     Init            ManagerInitRequest -> RpcStatusReply (always 0)
//     Finit           nothing            -> RpcStatusReply (never sent)
//     LoadBases       LoadBasesRequest   -> LoadBasesReply
//     GetLocalServer  nothing            -> GetLocalServerReply
//   "server_local" (the local scan server's workers):
//     CheckFile       CheckFileRequest   -> CheckFileReply
//
// Interfaces and methods travel as Comm_Str_Hash of exactly these names.
// Fields go out in declaration order, back to back in host byte order: u16,
// u32, and texts with their NUL (an absent text as the empty one; an empty
// text arrives as absent). Texts of an unpacked message are comm_malloc'd
// and released with RpcFree.
//
// Each message lists its fields once (RpcFields); RpcPack and RpcUnpack
// walk that list, so both directions keep the same order.
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_ENGINERPC_H
#define ICAPSERVER_ENGINESERVICE_ENGINERPC_H

#include <cstdint>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/ServerLocal.h"

extern const char kRpcManager[];         // "manager"
extern const char kRpcServerLocal[];     // "server_local"
extern const char kRpcInit[];            // "Init"
extern const char kRpcFinit[];           // "Finit"
extern const char kRpcLoadBases[];       // "LoadBases"
extern const char kRpcGetLocalServer[];  // "GetLocalServer"
extern const char kRpcCheckFile[];       // "CheckFile"

// CheckFile status values; 12 is the client's own "no reply" and never
// travels.
enum : uint16_t { RPC_CHECK_DONE = 0, RPC_CHECK_CANCELLED = 1, RPC_CHECK_NO_REPLY = 12 };

struct ManagerInitRequest {
  char* backup_path;
  char* second_path;
  uint16_t value;
  uint16_t flag;
};

struct RpcStatusReply {
  uint16_t status;
};

// The three reserved words are always 0 and ignored by the daemon.
struct LoadBasesRequest {
  char* bases_dir;
  uint16_t reserved[3];
  uint16_t bases_set;
};

// The base information counts only with error code 0.
struct LoadBasesReply {
  char* base_name;
  uint32_t virus_count;
  uint32_t record_count;
  uint16_t year;
  uint16_t day;
  uint16_t month;
  uint32_t error_code;
  char* error_text;
  uint16_t status;
};

struct GetLocalServerReply {
  char* socket_path;
  uint32_t error_code;
  char* error_text;
  uint16_t status;
};

// The client sends file id 0 in synchronous calls; the worker ignores it.
// Seconds 0: no time limit.
struct CheckFileRequest {
  ScanParams params;
  uint32_t file_id;
  uint32_t flags;
  uint32_t seconds;
};

struct CheckFileReply {
  CheckResultLocal result;
  uint16_t status;
};

template <class Io> void RpcFields(Io& io, ScanParams& m) {
  io(m.kind), io(m.shm_key), io(m.size), io(m.bases_set), io(m.name);
}
template <class Io> void RpcFields(Io& io, CheckResultLocal& m) {
  io(m.flag), io(m.size), io(m.verdict), io(m.text1), io(m.text2), io(m.text3), io(m.text4);
}
template <class Io> void RpcFields(Io& io, CheckFileRequest& m) {
  RpcFields(io, m.params);
  io(m.file_id), io(m.flags), io(m.seconds);
}
template <class Io> void RpcFields(Io& io, CheckFileReply& m) {
  RpcFields(io, m.result);
  io(m.status);
}
template <class Io> void RpcFields(Io& io, ManagerInitRequest& m) {
  io(m.backup_path), io(m.second_path), io(m.value), io(m.flag);
}
template <class Io> void RpcFields(Io& io, RpcStatusReply& m) { io(m.status); }
template <class Io> void RpcFields(Io& io, LoadBasesRequest& m) {
  io(m.bases_dir), io(m.reserved[0]), io(m.reserved[1]), io(m.reserved[2]), io(m.bases_set);
}
template <class Io> void RpcFields(Io& io, LoadBasesReply& m) {
  io(m.base_name), io(m.virus_count), io(m.record_count), io(m.year), io(m.day), io(m.month), io(m.error_code),
      io(m.error_text), io(m.status);
}
template <class Io> void RpcFields(Io& io, GetLocalServerReply& m) {
  io(m.socket_path), io(m.error_code), io(m.error_text), io(m.status);
}

struct RpcPacker {
  const Comm_Pack* ops;
  Comm_Buffer* buffer;
  void operator()(uint16_t& v) { ops->u16(buffer, &v, 1); }
  void operator()(uint32_t& v) { ops->u32(buffer, &v, 1); }
  void operator()(char*& text) { ops->text(buffer, text); }
};

struct RpcUnpacker {
  const Comm_Unpack* ops;
  Comm_Buffer* buffer;
  bool complete;
  void operator()(uint16_t& v) { Count(ops->u16(buffer, &v, 1), &v, sizeof(v)); }
  void operator()(uint32_t& v) { Count(ops->u32(buffer, &v, 1), &v, sizeof(v)); }
  void operator()(char*& text) {
    if (buffer != nullptr && (buffer->data == nullptr || buffer->used >= buffer->size)) complete = false;
    ops->text(buffer, &text);
  }

 private:
  template <class T> void Count(uint32_t got, T* v, uint32_t want) {
    if (got == want) return;
    *v = 0;
    if (buffer != nullptr) complete = false;
  }
};

struct RpcReleaser {
  void operator()(uint16_t&) {}
  void operator()(uint32_t&) {}
  void operator()(char*& text) {
    comm_free(text);
    text = nullptr;
  }
};

struct RpcClearer {
  void operator()(uint16_t& v) { v = 0; }
  void operator()(uint32_t& v) { v = 0; }
  void operator()(char*& text) { text = nullptr; }
};

// Appends the message's fields; COMM_SYSTEM when the buffer could not grow.
template <class Message> int RpcPack(const Comm_Pack* ops, Comm_Buffer* buffer, Message& message) {
  RpcPacker packer = {ops, buffer};
  RpcFields(packer, message);
  return buffer->error ? COMM_SYSTEM : COMM_OK;
}

// Sets every field to 0 or absent, then reads the fields from a received
// buffer (null: a missing reply, every field stays 0 or absent). False when
// the payload ended before the last number; texts read so far are kept.
template <class Message> bool RpcUnpack(const Comm_Unpack* ops, Comm_Buffer* buffer, Message& message) {
  RpcClearer clearer;
  RpcFields(clearer, message);
  RpcUnpacker unpacker = {ops, buffer, true};
  RpcFields(unpacker, message);
  return unpacker.complete;
}

// Releases the message's texts and clears their pointers.
template <class Message> void RpcFree(Message& message) {
  RpcReleaser releaser;
  RpcFields(releaser, message);
}

#endif  // ICAPSERVER_ENGINESERVICE_ENGINERPC_H
