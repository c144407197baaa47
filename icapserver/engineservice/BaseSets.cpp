/*
 * Keeps a list of base sets that starts with two built-in ones and lets a signed file change it.
 * Load resets the list, checks the signature and only then passes the list to TBasesetReader,
 * which edits it in place as its base class reports sections and lines. The reader holds a pointer
 * to the current set across lines; this works because std::list does not move its elements when
 * others are appended. Load does not call Validate, so incomplete sets stay until the caller does.
 */
#include "icapserver/engineservice/BaseSets.h"

#include <cstring>
#include <string>

#include "engine/sign/SignFile.h"

namespace libav {

namespace {

const int kSectionNone = 0;
const int kSectionBases = 1;
const int kSectionSet = 2;
const char kSetSectionPrefix[] = "avbases.set.";
const int kLineBuffer = 8192;

bool SameName(const moxstd::string& name, const char* text) {
  const size_t length = std::strlen(text);
  // The lengths are compared first, so memcmp stays within both texts. The match is exact,
  // including case.
  return name.length() == length && std::memcmp(name.c_str(), text, length) == 0;
}

// Calls `add` for every item of `value` split at blanks, tabs and commas.
template <typename Add>
void SplitNames(const char* value, Add add) {
  const char* p = value;
  while (*p != '\0') {
    const size_t skip = std::strspn(p, " \t,");
    p += skip;
    const size_t length = std::strcspn(p, " \t,");
    // Runs of separators yield no empty names: "a, b,," calls `add` for "a" and "b" only, as the
    // last round finds a length of 0.
    if (length > 0) add(moxstd::string(p, length));
    p += length;
  }
}

TBasesetDescription* FindIn(TBasesetList* sets, const char* name) {
  for (TBasesetDescription& set : *sets)
    if (SameName(set.Name, name)) return &set;
  return nullptr;
}

}  // namespace

TBaseSets::TBaseSets() : file_name_("scansets.cfg") { AddDefault(); }

void TBaseSets::Reset() {
  sets_.clear();
  loaded_ = false;
  AddDefault();
}

TBasesetDescription* TBaseSets::Find(const char* name) { return name != nullptr ? FindIn(&sets_, name) : nullptr; }

void TBaseSets::AddDefault(const char* name, const char* baseList, const char* downloadIndex, const char* extends) {
  TBasesetDescription* set = Find(name);
  if (set == nullptr) {
    sets_.emplace_back();
    set = &sets_.back();
    set->Name = name;
  }
  set->BaseList = baseList;
  set->DownloadIndex = downloadIndex;
  set->Extends.clear();
  if (extends != nullptr && *extends != '\0') set->Extends.emplace_back(extends);
}

void TBaseSets::AddDefault() {
  AddDefault("standard", "orv.set", "orv.qvb", nullptr);
  AddDefault("extended", "orv_ext.set", "orv.qvb", "standard");
}

bool TBaseSets::Load(TMoxFileIO* io, const char* folder) {
  // Starting from the built-in sets means that each early return below already leaves them in
  // place.
  Reset();
  if (folder == nullptr) return false;
  std::string path(folder);
  path += '/';
  path += file_name_;
  if (sign_check_file(io, path.c_str(), 1, nullptr, 0, 0) != SIGN_OK) return false;
  TBasesetReader reader(&sets_);
  if (!reader.Read(io, path.c_str())) {
    // The reader may have changed some sets before the error, so the list is rebuilt.
    Reset();
    return false;
  }
  loaded_ = true;
  return true;
}

bool TBaseSets::Validate() {
  bool removed = false;
  for (auto it = sets_.begin(); it != sets_.end();) {
    if (it->Name.empty() || it->BaseList.empty() || it->DownloadIndex.empty()) {
      it = sets_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  // This pass must follow the removal above, so that links to sets just removed go too. If
  // "standard" lacks its BaseList, it is erased first and then dropped from the Extends of
  // "extended".
  for (TBasesetDescription& set : sets_) {
    for (auto it = set.Extends.begin(); it != set.Extends.end();) {
      if (Find(it->c_str()) == nullptr) {
        it = set.Extends.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  return !removed;
}

TBasesetReader::TBasesetReader(TBasesetList* sets) : moxconfig::TConfigReader(kLineBuffer), sets_(sets) {}

TBasesetDescription* TBasesetReader::Find(const char* name) { return FindIn(sets_, name); }

int TBasesetReader::ProcessSection(const char* name) {
  // Forgetting the previous set keeps the lines of an unknown section from landing in it. Such a
  // section gets id 0, whose lines the base reader skips.
  current_ = nullptr;
  if (std::strcmp(name, "avbases") == 0) return kSectionBases;
  // sizeof counts the terminator, so the prefix length is 13 - 1 = 12 and "avbases.set.standard"
  // looks up "standard".
  const size_t prefix = sizeof(kSetSectionPrefix) - 1;
  if (std::strncmp(name, kSetSectionPrefix, prefix) == 0) {
    current_ = Find(name + prefix);
    if (current_ != nullptr) return kSectionSet;
  }
  return kSectionNone;
}

bool TBasesetReader::ProcessLine(int section, const char* key, char* value) {
  // An absent value is an empty text.
  const char* text = value != nullptr ? value : "";
  if (section == kSectionBases) {
    if (std::strcmp(key, "Sets") == 0) {
      SplitNames(text, [this](const moxstd::string& name) {
        TBasesetDescription* set = Find(name.c_str());
        if (set == nullptr) {
          sets_->emplace_back();
          set = &sets_->back();
          set->Name = name;
        }
        // Naming a set empties it even if it is built in, so its own section must supply the files
        // again. Sets that are not named keep their contents.
        set->BaseList = "";
        set->DownloadIndex = "";
        set->Extends.clear();
      });
    }
  } else if (section == kSectionSet && current_ != nullptr) {
    if (std::strcmp(key, "BaseList") == 0) {
      current_->BaseList = text;
    } else if (std::strcmp(key, "DownloadIndex") == 0) {
      current_->DownloadIndex = text;
    } else if (std::strcmp(key, "Extends") == 0) {
      TBasesetDescription* set = current_;
      // Names are added to those already there: for a built-in "extended" not listed in Sets,
      // "Extends = x" gives "standard" and "x". The two file keys overwrite instead.
      SplitNames(text, [set](const moxstd::string& name) { set->Extends.push_back(name); });
    }
  }
  // Unknown keys are ignored, so they do not make the read fail.
  return true;
}

}  // namespace libav
