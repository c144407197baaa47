// A stand-in engine for the engine service's tests: what a "scan" finds is
// written in the file itself, so that a test makes a clean file, a
// detection, a slow scan or a crash with one line of text.
//
//   EICAR       detected, name "EICAR-Test-File"
//   CURE        detected; asks the cure question and reports cured or not
//   SLOW        writes <file>.pid, then beats until cancelled (at most 30 s)
//               and writes <file>.done: "cancelled" or "done"
//   LINGER      writes <file>.pid, then beats for 6 s, cancelled or not
//   STUCK       writes <file>.pid, then sleeps for 6 s without a beat
//   SEGV        writes <file>.pid, then crashes
//   PRINTF      writes to standard output and error during the scan
//   THROW       the scan throws
//   ARCHIVE     reports an archive; clean
//   UNRELIABLE  result flag 0x2000 alone
//   PARTS       no flags of its own; parts reported 0x100 and 0x200
//   anything else is clean; a missing file fails the scan.
// WHO anywhere in the text writes <file>.pid first (which worker scanned
// it); the rest of the text is scanned as above.
// A shared-memory object (kind 1) is read from its segment; a cure of CURE
// there writes "CLEANED" over it and makes it 7 bytes long.
// Every scan appends the file's path to <folder>/scans.log when a log
// folder is set, and every load its bases folder to <folder>/loads.log. A
// load is held as "<bases folder>.hold" says (LoadHold.h).
#ifndef TESTS_ICAPSERVER_ENGINESERVICE_FAKEWORKERENGINE_H
#define TESTS_ICAPSERVER_ENGINESERVICE_FAKEWORKERENGINE_H

#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "icapserver/engineservice/ScanWorker.h"
#include "tests/icapserver/engineservice/LoadHold.h"

namespace enginetest {

inline std::string& LogFolder() {
  static std::string folder;
  return folder;
}

class FakeWorkerEngine : public WorkerEngine {
 public:
  explicit FakeWorkerEngine(const std::string& backup) : backup_(backup) {}

  bool LoadBases(const char* folder, bool) override {
    if (!LogFolder().empty()) std::ofstream(LogFolder() + "/loads.log", std::ios::app) << folder << "\n";
    HoldLoad(std::string(folder) + ".hold");
    if (access((std::string(folder) + "/orv.set").c_str(), R_OK) != 0) {
      error_ = "File not found";
      return false;
    }
    return true;
  }
  MoxBasesInfo BaseInfo() override {
    MoxBasesInfo info;
    info.name = "fake bases";
    info.virus_count = 3;
    info.record_count = 5;
    info.year = 2008;
    info.day = 5;
    info.month = 11;
    return info;
  }
  bool LoadScanSet(const char* folder, const char* file, int* id) override {
    if (access((std::string(folder) + "/" + file).c_str(), R_OK) != 0) {
      error_ = "Unexpected error";
      return false;
    }
    *id = std::string(file) == "orv.set" ? 1 : 2;
    return true;
  }
  bool UseScanSet(int id) override {
    last_set = id;
    return true;
  }
  bool Scan(const ScanParams& params, uint32_t flags, WorkerScanResult* result) override {
    last_flags = flags;
    cancelled_ = false;
    const std::string path = params.name ? params.name : "";
    if (!LogFolder().empty()) {
      std::ofstream log(LogFolder() + "/scans.log", std::ios::app);
      log << path << "\n";
    }
    std::string text;
    void* segment = nullptr;
    if (params.kind == 1) {
      const int id = shmget(static_cast<key_t>(params.shm_key), 0, 0);
      segment = id == -1 ? nullptr : shmat(id, nullptr, 0);
      if (segment == nullptr || segment == reinterpret_cast<void*>(-1)) return false;
      text.assign(static_cast<const char*>(segment), params.size);
      result->shm_size = params.size;
    } else {
      // Read through one descriptor, whose file is the one scanned.
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      struct stat info;
      scanned_known_ = fstat(fd, &info) == 0;
      scanned_ = moxio::TFileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
      char buffer[4096];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
      close(fd);
    }
    ScanText(path, text, segment, result);
    scanned_known_ = false;
    if (segment != nullptr) shmdt(segment);
    return true;
  }

  void ScanText(const std::string& path, const std::string& text, void* segment, WorkerScanResult* result) {
    if (text.find("WHO") != std::string::npos) WritePid(path);
    if (text.find("EICAR") != std::string::npos) {
      result->flags = 0x4;
      result->detected_names = {"EICAR-Test-File"};
    } else if (text.find("CURE") != std::string::npos) {
      result->detected_names = {"Cure.Me"};
      if (before_cure) before_cure();
      if (ScanWorker_AskCure(path.c_str(), "Cure.Me")) {
        result->cured_names = {"Cure.Me"};
        result->flags = 0x0C;
        if (segment != nullptr) {
          std::memcpy(segment, "CLEANED", 7);
          result->shm_size = 7;
        }
      } else {
        result->flags = 0x24;
      }
    } else if (text.find("SLOW") != std::string::npos) {
      WritePid(path);
      for (int i = 0; i < 3000 && !cancelled_; ++i) {
        ScanWorker_Heartbeat();
        usleep(10000);
      }
      // Put in place whole, for a waiter that reads it as soon as it is there.
      { std::ofstream(path + ".end") << (cancelled_ ? "cancelled" : "done"); }
      rename((path + ".end").c_str(), (path + ".done").c_str());
    } else if (text.find("LINGER") != std::string::npos || text.find("STUCK") != std::string::npos) {
      // For 6 s whatever a cancel or a stop says: beating all along, as an
      // engine that unwinds what it has open before it honours a cancel,
      // or without a beat, as one stuck in a module's call.
      WritePid(path);
      const bool beating = text.find("LINGER") != std::string::npos;
      for (int i = 0; i < 600; ++i) {
        if (beating) ScanWorker_Heartbeat();
        usleep(10000);
      }
    } else if (text.find("SEGV") != std::string::npos) {
      WritePid(path);
      raise(SIGSEGV);
    } else if (text.find("PRINTF") != std::string::npos) {
      std::printf("Loading bases: a text for nobody\n");
      std::fflush(stdout);
      std::fprintf(stderr, "a module's complaint\n");
      if (write(1, "raw\n", 4) < 0) {
      }
    } else if (text.find("THROW") != std::string::npos) {
      throw std::runtime_error("scan failed");
    } else if (text.find("ARCHIVE") != std::string::npos) {
      ScanWorker_Inform(7);
    } else if (text.find("UNRELIABLE") != std::string::npos) {
      result->flags = 0x2000;
    } else if (text.find("PARTS") != std::string::npos) {
      ScanWorker_ScanDone(0x100);
      ScanWorker_ScanDone(0x200);
    }
  }
  void CancelScan() override { cancelled_ = true; }
  bool ScannedFileId(moxio::TFileId* id) override {
    if (!scanned_known_) return false;
    *id = scanned_;
    return true;
  }
  std::string ErrorText() override { return error_; }

  // <file>.pid appears whole: written aside, then renamed.
  static void WritePid(const std::string& path) {
    { std::ofstream(path + ".pid.part") << getpid(); }
    rename((path + ".pid.part").c_str(), (path + ".pid").c_str());
  }

  static WorkerEngine* Make(const std::string& backup) { return new FakeWorkerEngine(backup); }

  int last_set = -2;
  uint32_t last_flags = 0;
  // Runs after the scan read a CURE file and before it asks the cure
  // question: where a test changes what the file's name leads to.
  std::function<void()> before_cure;

 private:
  std::string backup_;
  std::string error_;
  volatile bool cancelled_ = false;
  moxio::TFileId scanned_ = {0, 0};
  bool scanned_known_ = false;
};

}  // namespace enginetest

#endif  // TESTS_ICAPSERVER_ENGINESERVICE_FAKEWORKERENGINE_H
