// Matching the records of the loaded database against the work area, by
// record type.
#include <cstring>

#include "engine/avdb/BaseFileFormat.h"
#include "engine/scanner/CBaseWork.h"

using namespace RuntimeBase;

namespace {

const uint16_t kPageOffsets[3] = {0, 1024, 2048};

// Sets the low bits % 32 bits, cut to the 16 that ValueCheck compares: 5 and 37 both give 0x1F, 16
// to 31 give 0xFFFF. 0 gives an empty mask, which accepts any word inside the work area.
uint32_t MaskOfBits(uint8_t bits) {
  const uint32_t n = bits % 32;
  return n == 0 ? 0 : (n >= 16 ? 0xFFFFu : ((1u << n) - 1));
}

}  // namespace

// Keeps in prefix_[t][k] the sum of the first k bytes of page t, so that a first check at a page
// start is one lookup. The tables must be refilled after the pages change and before DoRecords.
void CBaseWork::PrefixTables(bool sector) {
  for (int t = 0; t < 3; ++t) {
    if (sector && t != 1) continue;
    const uint8_t* page = reinterpret_cast<const uint8_t*>(area_) + kPageOffsets[t];
    uint32_t sum = 0;
    prefix_[t][0] = 0;
    for (int k = 1; k <= 256; ++k) {
      // This must yield the same sum as CalcSum, since FirstSum compares a record's sum with
      // either. The bytes 01 02 give 1, then 1 ^ 0x100 ^ 2 = 0x103; from the fifth byte on the
      // shift is 1.
      sum = sum ^ (sum << (k <= 4 ? 8 : 1)) ^ page[k - 1];
      prefix_[t][k] = sum;
    }
  }
}

// A range that leaves the work area is not read; the result is then made from the length alone,
// 0xFFFFFFEF for 16, and callers compare it like any other sum.
uint32_t CBaseWork::SumAt(uint16_t offset, uint32_t length) const {
  if (static_cast<uint32_t>(offset) + length > sizeof(CWorkArea)) return 0xFFFFFFFFu ^ length;
  return CalcSum(reinterpret_cast<const uint8_t*>(area_) + offset, length);
}

bool CBaseWork::FirstSum(uint16_t offset, uint8_t length, uint32_t sum) const {
  for (int t = 0; t < 3; ++t) {
    if (offset == kPageOffsets[t]) return prefix_[t][length] == sum;
  }
  return SumAt(offset, length) == sum;
}

// Compares the masked bits of the little-endian word at offset: bytes 4D 5A make 0x5A4D, and under
// mask 0xFF just 4D counts. A word not wholly inside the work area fails, even with an empty mask.
bool CBaseWork::ValueCheck(uint16_t offset, uint16_t value, uint32_t mask) const {
  if (static_cast<uint32_t>(offset) + 2 > sizeof(CWorkArea)) return false;
  const uint8_t* at = reinterpret_cast<const uint8_t*>(area_) + offset;
  const uint32_t word = static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8);
  return (word & mask) == (value & mask);
}

// The descriptor receives the pointer itself, so the record's name must outlive its use there.
// Heuristic and unpack matches pass null and leave VirusName alone. The trace number is 3 for
// sector, 4 file, 5 heuristic, 6 unpack and 7 extract records.
void CBaseWork::Matched(const void* record, const char* name, uint32_t trace) {
  if (name != nullptr && area_->Descriptor != nullptr) area_->Descriptor->VirusName = name;
  if ((callback_mask_ & 0x2) != 0) {
    area_->TraceRecord = record;
    area_->TraceType = trace;
    area_->TraceTwo = 2;
    world_.callbacks.Call(ORV_CB_RECORD_MATCH, area_);
  }
}

// The callback sees this record's name for its duration; the former name is then put back so that
// the comparison below still decides which one stays. First lengths 12, 20, 20 end with the second
// record's name. DoRecords resets best_warning_ for a new pass.
void CBaseWork::NearMatch(uint8_t first_length, const char* name) {
  ORVScanObject* object = area_->Descriptor;
  area_->_RFlags |= ORV_RF_WARNING;
  if ((object->MFlags & ORV_MF_WARNINGS_AT_ONCE) != 0) {
    const char* saved = object->WarningName;
    object->WarningName = name;
    world_.callbacks.Call(ORV_CB_WARNING, object);
    object->WarningName = saved;
  }
  // The longest first check names the warning; ties keep the earlier one.
  if (first_length > best_warning_) {
    best_warning_ = first_length;
    object->WarningName = name;
  }
}

// shorts[i] and fulls[i] are two halves of one record. The first confirmed record ends the walk; a
// near match may leave a warning, and the walk goes on to look for a real one.
const void* CBaseWork::MatchFile(const uint8_t* shorts, const uint8_t* fulls, uint32_t count) {
  const R_File_Short* s = reinterpret_cast<const R_File_Short*>(shorts);
  const R_File_Full* f = reinterpret_cast<const R_File_Full*>(fulls);
  ORVScanObject* object = area_->Descriptor;
  for (uint32_t i = 0; i < count; ++i) {
    if (!ValueCheck(s[i].offset, s[i].value, MaskOfBits(s[i].mask_bits))) continue;
    if (s[i].length > 2 && !FirstSum(s[i].offset, s[i].length, f[i].sum1)) continue;
    if (f[i].link != 0) {
      if (object->Type == ORV_OBJECT_FILE_NO_CODE) continue;
      // The module settles the record with 1 and hands it to the second sum with 2; other answers
      // reject it. Call_Link also gives 2 when the link has no decode entry, so that record rests
      // on its sums.
      int answer = link_api_.Call_Link(f[i].link, 0) & 0xFFFF;
      if (answer == 1) {
        Matched(&f[i], f[i].name, 4);
        return &f[i];
      }
      if (answer != 2) continue;
    } else if (s[i].length == 0) {
      continue;
    }
    if (f[i].length2 == 0) continue;
    if (SumAt(f[i].offset2, f[i].length2) == f[i].sum2) {
      Matched(&f[i], f[i].name, 4);
      return &f[i];
    }
    // A near match: the first check passed, the second did not.
    if (s[i].length < 8 || area_->_Sub_Type == 16) continue;
    // For this offset the warning is dropped when the area holds the bytes E8 00 there and
    // IsProgram gives 0, as it also does when the base lacks that import.
    if (f[i].offset2 == 21504) {
      const uint8_t* at = reinterpret_cast<const uint8_t*>(area_) + 21504;
      if ((at[0] | (at[1] << 8)) == 232 && link_api_.IsProgram(area_, area_->_Ext) == 0) continue;
    }
    NearMatch(s[i].length, f[i].name);
  }
  return nullptr;
}

const void* CBaseWork::MatchSector(const uint8_t* shorts, const uint8_t* fulls, uint32_t count) {
  const R_Sector_Short* s = reinterpret_cast<const R_Sector_Short*>(shorts);
  const R_Sector_Full* f = reinterpret_cast<const R_Sector_Full*>(fulls);
  for (uint32_t i = 0; i < count; ++i) {
    if (!ValueCheck(s[i].offset, s[i].value, s[i].mask)) continue;
    if (f[i].length1 > 2) {
      // PrefixTables(true) refills table 1 alone, so the check uses that table directly and sums
      // other offsets afresh, where FirstSum would also consult tables 0 and 2.
      bool ok = s[i].offset == 1024 ? prefix_[1][f[i].length1] == f[i].sum1
                                    : SumAt(s[i].offset, f[i].length1) == f[i].sum1;
      if (!ok) continue;
    }
    if (f[i].link != 0) {
      int answer = link_api_.Call_Link(f[i].link, 0) & 0xFFFF;
      if (answer == 1) {
        Matched(&f[i], f[i].name, 3);
        return &f[i];
      }
      if (answer != 2) continue;
    } else if (f[i].length1 == 0) {
      continue;
    }
    if (f[i].length2 == 0) continue;
    if (SumAt(f[i].offset2, f[i].length2) == f[i].sum2) {
      Matched(&f[i], f[i].name, 3);
      return &f[i];
    }
    if (f[i].length1 < 8) continue;
    NearMatch(f[i].length1, f[i].name);
  }
  return nullptr;
}

// Unlike in MatchFile, a link answer other than 1 does not reject the record: its word and sum are
// still tried. With a non-zero value and a length of 1 or 2 the word check alone decides.
const void* CBaseWork::MatchHeur(const uint8_t* fulls, uint32_t count) {
  const R_CA_Heur_Full* f = reinterpret_cast<const R_CA_Heur_Full*>(fulls);
  for (uint32_t i = 0; i < count; ++i) {
    bool match = false;
    if (f[i].link != 0 && (link_api_.Call_Link(f[i].link, 0) & 0xFFFF) == 1) {
      match = true;
    } else if (f[i].value != 0) {
      if (f[i].length == 0) continue;
      if (!ValueCheck(f[i].offset, f[i].value, MaskOfBits(f[i].mask_bits))) continue;
      match = f[i].length < 3 || FirstSum(f[i].offset, f[i].length, f[i].sum1);
    } else {
      match = FirstSum(f[i].offset, f[i].length, f[i].sum1);
    }
    if (match) {
      Matched(&f[i], nullptr, 5);
      return &f[i];
    }
  }
  return nullptr;
}

// A value of 0 means no word check here, while MatchFile compares a 0 like any value. Matched is
// not called, so a false alarm record leaves neither name nor trace.
const void* CBaseWork::MatchFalse(const uint8_t* shorts, const uint8_t* fulls, uint32_t count) {
  const R_CA_False_Short* s = reinterpret_cast<const R_CA_False_Short*>(shorts);
  const R_CA_False_Full* f = reinterpret_cast<const R_CA_False_Full*>(fulls);
  for (uint32_t i = 0; i < count; ++i) {
    if (s[i].value != 0 && !ValueCheck(s[i].offset, s[i].value, MaskOfBits(s[i].mask_bits))) continue;
    if (s[i].length > 2 && !FirstSum(s[i].offset, s[i].length, f[i].sum1)) continue;
    if (f[i].link != 0) {
      int answer = link_api_.Call_Link(f[i].link, 0) & 0xFFFF;
      if (answer == 1) return &f[i];
      if (answer != 2) continue;
    } else if (s[i].length == 0) {
      continue;
    }
    if (SumAt(f[i].offset2, f[i].length2) == f[i].sum2) return &f[i];
  }
  return nullptr;
}

// The sums merely filter; the link does the work and reports success with 0, not with 1 as for the
// other types. A link without a decode entry gives 2, and the walk moves to the next record.
const void* CBaseWork::MatchUnpack(const uint8_t* shorts, const uint8_t* fulls, uint32_t count, bool extract) {
  const R_Unpack_Short* s = reinterpret_cast<const R_Unpack_Short*>(shorts);
  const R_Unpack_Full* f = reinterpret_cast<const R_Unpack_Full*>(fulls);
  ORVScanObject* object = area_->Descriptor;
  for (uint32_t i = 0; i < count; ++i) {
    if (!ValueCheck(s[i].offset, s[i].value, s[i].mask)) continue;
    if (extract) {
      const char* name = f[i].name != nullptr ? f[i].name : "";
      if (strncmp(name, "Embe", 4) == 0) {
        if ((object->MFlags & ORV_MF_NO_EMBEDDED) != 0) continue;
      } else if (strncmp(name, "Mail", 4) == 0) {
        const uint32_t needed = name[4] == '\0' ? ORV_MF_MAIL_PLAIN : ORV_MF_MAIL_BASES;
        if ((object->MFlags & needed) == 0) continue;
      } else {
        bool any = (object->MFlags & ORV_MF_EXTRACT) != 0;
        if (!any && (object->MFlags & ORV_MF_ANY_ARCHIVE_SUBTYPE) != 0) {
          // 255 has to be shut out because it contains the bits of 0x0A; sub types 2 and 8 pass, 4
          // does not.
          any = memcmp(area_->_Header, "Pacp", 4) == 0 ||
                (area_->_Sub_Type != 255 && (area_->_Sub_Type & 0x0A) != 0);
        }
        if (!any) continue;
      }
    }
    if (f[i].length1 > 2 && SumAt(s[i].offset, f[i].length1) != f[i].sum1) continue;
    if (f[i].length2 != 0 && SumAt(f[i].offset2, f[i].length2) != f[i].sum2) continue;
    if (f[i].link == 0) continue;
    // During the call PHandle is the object itself, so the module's P_ functions read from it. The
    // old handle returns whatever the answer, and _P_N and the flag are cleared anew for the next
    // record tried.
    const moxptr_t p_handle = area_->PHandle;
    area_->PHandle = area_->ObjectHandle;
    area_->_P_N = 0;
    area_->_RFlags &= ~0x400u;
    int answer = link_api_.Call_Link(f[i].link, 0) & 0xFFFF;
    area_->PHandle = p_handle;
    if (answer == 0) {
      Matched(&f[i], nullptr, extract ? 7 : 6);
      return &f[i];
    }
  }
  return nullptr;
}

// Copies the selected code bytes, with zeros for the rest, and checks their word and sum: mask 0x5
// and length 4 turn E9 10 20 30 into E9 00 20 00. Length 0 skips these checks. The first non-zero
// answer ends the walk.
int CBaseWork::MatchJump(const uint8_t* shorts, const uint8_t* fulls, uint32_t count, const uint8_t* code) {
  const R_Jump_Short* s = reinterpret_cast<const R_Jump_Short*>(shorts);
  const R_Jump_Full* f = reinterpret_cast<const R_Jump_Full*>(fulls);
  for (uint32_t i = 0; i < count; ++i) {
    if (s[i].length != 0) {
      uint8_t built[64];
      const uint32_t length = s[i].length > 64 ? 64 : s[i].length;
      for (uint32_t k = 0; k < length; ++k) {
        const bool take = k < 32 ? ((s[i].byte_mask >> k) & 1) != 0 : ((f[i].byte_mask2 >> (k - 32)) & 1) != 0;
        built[k] = take ? code[k] : 0;
      }
      if (s[i].value != 0) {
        const uint32_t mask = MaskOfBits(s[i].mask_bits);
        const uint32_t word = length >= 2 ? (built[0] | (built[1] << 8)) : built[0];
        if ((word & mask) != (s[i].value & mask)) continue;
      }
      if (CalcSum(built, length) != f[i].sum) continue;
    }
    int answer;
    if (f[i].link != 0) {
      // Entry type 2 runs the same decode entry as type 0 but gives 0 when there is none, which
      // fails the record. If a standard jump is set, the link must answer 2 before it is tried.
      answer = link_api_.Call_Link(f[i].link, 2) & 0xFFFF;
      if (f[i].standard_jump != 0) {
        answer = answer == 2 ? link_api_.DoStdJump(code, f[i].standard_jump, f[i].param1, f[i].param2, f[i].param3)
                             : 0;
      }
    } else {
      answer = link_api_.DoStdJump(code, f[i].standard_jump, f[i].param1, f[i].param2, f[i].param3);
    }
    if (answer != 0) return answer;
  }
  return 0;
}

const void* CBaseWork::WalkSlice(int type, const TRecordsSlice* slice) {
  auto run = [&](const uint8_t* shorts, const uint8_t* fulls, uint32_t count) -> const void* {
    if (count == 0) return nullptr;
    switch (type) {
      case eRecFile:
        return MatchFile(shorts, fulls, count);
      case eRecSector:
        return MatchSector(shorts, fulls, count);
      case eRecCaHeur:
        return MatchHeur(fulls, count);
      case eRecCaFalse:
        return MatchFalse(shorts, fulls, count);
      case eRecUnpack:
        return MatchUnpack(shorts, fulls, count, false);
      case eRecExtract:
        return MatchUnpack(shorts, fulls, count, true);
      default:
        return nullptr;
    }
  };
  const TRecordType& t = kRecordTypes[type];
  if (!slice->merged) {
    for (uint32_t index : scan_set_->indexes) {
      if (index >= slice->files.size()) continue;
      const TBaseRecords_S& r = slice->files[index];
      const void* found = run(r.shorts, r.fulls, r.count);
      if (found != nullptr) return found;
    }
    return nullptr;
  }
  // Runs of consecutive base files are walked as one range.
  const auto& starts = slice->starts;
  size_t i = 0;
  const auto& set = scan_set_->indexes;
  while (i < set.size()) {
    if (set[i] + 1 >= starts.size()) {
      ++i;
      continue;
    }
    uint32_t begin = starts[set[i]];
    uint32_t end = starts[set[i] + 1];
    ++i;
    // Runs are joined by record position: with starts 0, 10, 25, 40 the files 0, 1, 2 make one run
    // of 40 records, while files 0 and 2 make 0 to 10 and 25 to 40.
    while (i < set.size() && set[i] + 1 < starts.size() && starts[set[i]] == end) {
      end = starts[set[i] + 1];
      ++i;
    }
    // The matchers index these arrays by structure, so the sizes in kRecordTypes must equal the
    // sizes of the record structures.
    const uint8_t* shorts = t.short_size != 0 ? slice->shorts + static_cast<size_t>(begin) * t.short_size : nullptr;
    const void* found = run(shorts, slice->fulls + static_cast<size_t>(begin) * t.full_size, end - begin);
    if (found != nullptr) return found;
  }
  return nullptr;
}

// Null can mean no match, no loaded records, sub type 0 or no slice; the last also sets the error
// flag. Jump records need a code pointer and go through DoJump.
const void* CBaseWork::DoRecords(int type) {
  best_warning_ = 0;
  if (scan_set_ == nullptr || records_ == nullptr || type == eRecJump || type == eRecMemory) return nullptr;
  const TRecordType& t = kRecordTypes[type];
  uint32_t slice_bit = 1;
  if (t.sliced) {
    slice_bit = area_->_Sub_Type;
    // With this bit these two types use slice 1 whatever the sub type, even 0.
    if ((type == eRecCaHeur || type == eRecCaFalse) && (area_->_Object_Type & 0x10) != 0) slice_bit = 1;
    if (slice_bit == 0) return nullptr;
  }
  const TRecordsSlice* slice = records_->GetSlice(type, slice_bit);
  if (slice == nullptr) {
    area_->_RFlags |= ORV_RF_PROCESSING_ERROR;
    return nullptr;
  }
  return WalkSlice(type, slice);
}

int CBaseWork::Analyze() {
  const R_CA_Heur_Full* record = static_cast<const R_CA_Heur_Full*>(DoRecords(eRecCaHeur));
  if (record == nullptr) return 0;
  area_->Descriptor->SuspicionName = record->name;
  area_->_RFlags |= ORV_RF_SUSPICIOUS;
  world_.callbacks.Call(ORV_CB_HEURISTIC, area_);
  return 1;
}

// Clears the two flags in the work area alone; what the object's own RFlags already hold stays.
int CBaseWork::CheckFalseAlarm() {
  if (DoRecords(eRecCaFalse) == nullptr) return 0;
  area_->_RFlags &= ~(ORV_RF_SUSPICIOUS | ORV_RF_WARNING);
  return 1;
}

// Modules get here through Export_DoJump, so this can run inside a DoRecords pass; it leaves
// best_warning_ untouched.
int CBaseWork::DoJump(const uint8_t* code) {
  world_.callbacks.Rotate(static_cast<moxptr_t>(0));
  if (scan_set_ == nullptr || records_ == nullptr || code == nullptr) return 0;
  const TRecordsSlice* slice = records_->GetSlice(eRecJump, 1);
  const TRecordType& t = kRecordTypes[eRecJump];
  if (!slice->merged) {
    for (uint32_t index : scan_set_->indexes) {
      if (index >= slice->files.size()) continue;
      const TBaseRecords_S& r = slice->files[index];
      int answer = MatchJump(r.shorts, r.fulls, r.count, code);
      if (answer != 0) return answer;
    }
    return 0;
  }
  for (uint32_t index : scan_set_->indexes) {
    if (index + 1 >= slice->starts.size()) continue;
    uint32_t begin = slice->starts[index];
    uint32_t end = slice->starts[index + 1];
    int answer = MatchJump(slice->shorts + static_cast<size_t>(begin) * t.short_size,
                           slice->fulls + static_cast<size_t>(begin) * t.full_size, end - begin, code);
    if (answer != 0) return answer;
  }
  return 0;
}
