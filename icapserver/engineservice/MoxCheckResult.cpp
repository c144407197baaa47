/*
 * Turns a scan reply or the engine's result flags into what callers report: a verdict, its word
 * and its names. Fill copies the flag and verdict and has MoxSplitNames cut each text into its
 * list, after which MoxScanResWord and MoxScanResNames choose by verdict what is shown.
 * MoxVerdictFromFlags works apart from that path, deriving a verdict from flag bits by ordered
 * tests.
 */
#include "icapserver/engineservice/MoxCheckResult.h"

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/ServerLocal.h"

void MoxCheckResult::Fill(CheckResultLocal& reply, bool free_texts) {
  flag = reply.flag;
  verdict = static_cast<MoxScanRes>(reply.verdict);
  // Both arrays must keep the same order, since text i fills list i.
  char** texts[4] = {&reply.text1, &reply.text2, &reply.text3, &reply.text4};
  std::vector<std::string>* lists[4] = {&warning_names, &infected_names, &suspicious_names, &cured_names};
  for (int i = 0; i < 4; ++i) {
    MoxSplitNames(*texts[i], *lists[i]);
    if (free_texts) {
      // Cleared after the release because the caller may still free the whole reply, as the
      // synchronous local scan does with RpcFree.
      comm_free(*texts[i]);
      *texts[i] = nullptr;
    }
  }
}

const char* MoxScanResWord(int32_t verdict) {
  switch (verdict) {
    case MOX_RES_OK:
    case MOX_RES_NO_ACTION:
    case MOX_RES_DELETED:
      return "OK";
    case MOX_RES_INFECTED:
    case MOX_RES_NOT_CURED:
      return "INFECTED";
    case MOX_RES_CURED:
      return "CURED";
    case MOX_RES_WARNING:
      return "WARNING";
    case MOX_RES_SUSPICION:
      return "SUSPICION";
    case MOX_RES_PROTECTED:
      return "PROTECTED";
    case MOX_RES_CORRUPTED:
      return "CORRUPTED";
    default:
      return "ERROR";
  }
}

const std::vector<std::string>* MoxScanResNames(const MoxCheckResult& result) {
  switch (result.verdict) {
    case MOX_RES_INFECTED:
    case MOX_RES_NOT_CURED:
      // Points into `result`, so it is valid only while that record lives.
      return &result.infected_names;
    case MOX_RES_CURED:
      return &result.cured_names;
    case MOX_RES_WARNING:
      return &result.warning_names;
    case MOX_RES_SUSPICION:
      return &result.suspicious_names;
    default:
      return nullptr;
  }
}

void MoxSplitNames(const char* text, std::vector<std::string>& names) {
  if (text == nullptr) {
    names.clear();
    return;
  }
  const char* piece = text;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == '\0') {
      names.emplace_back(piece, static_cast<size_t>(p - piece));
      if (*p == '\0') break;
      piece = p + 1;
    }
  }
  // An empty text still yields one empty piece, which is dropped here so that no blank name is
  // reported.
  if (names.size() == 1 && names.front().size() < 2) names.clear();
}

MoxScanRes MoxVerdictFromFlags(uint32_t flags, bool cure_refused) {
  if (cure_refused) return MOX_RES_NOT_CURED;
  if (flags == 0) return MOX_RES_OK;
  const bool detected = (flags & (MOX_RF_DETECTED | MOX_RF_CURED | MOX_RF_CURED_PARTLY)) != 0;
  // 0x1020 gives NO_ACTION, but 0x1024, with DETECTED added, gives NOT_CURED.
  if (flags & MOX_RF_NOT_CURED) return (flags & MOX_RF_NO_ACTION) && !detected ? MOX_RES_NO_ACTION : MOX_RES_NOT_CURED;
  // Must precede the `detected` test, which CURED also satisfies: 0x000C is CURED, while 0x0014,
  // cured in part, falls through to INFECTED.
  if (flags & MOX_RF_CURED) return MOX_RES_CURED;
  if (detected) return MOX_RES_INFECTED;
  if (flags & MOX_RF_WARNING) return MOX_RES_WARNING;
  if (flags & MOX_RF_SUSPICIOUS) return MOX_RES_SUSPICION;
  // Without a detection, a scan that ran short of resources cannot vouch
  // for the object.
  if (flags & MOX_RF_UNRELIABLE) return MOX_RES_ERROR;
  if (flags & MOX_RF_CORRUPTED) return MOX_RES_CORRUPTED;
  if (flags & MOX_RF_PROTECTED) return MOX_RES_PROTECTED;
  if (flags & MOX_RF_DELETED) return MOX_RES_DELETED;
  if (flags & MOX_RF_READ_ERROR) return MOX_RES_ERROR;
  return MOX_RES_OK;
}
