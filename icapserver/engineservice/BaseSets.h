// Base sets: the named sets of base files the engine can load.
//
// "scansets.cfg" in the bases folder, a signed file read by
// libav::TBasesetReader, replaces the two built-in sets ("standard": set
// file "orv.set"; "extended": "orv_ext.set", extending "standard") when it
// is present, signed and free of errors; otherwise the built-in sets stay.
//
//   [avbases]            Sets = name[, name ...]   (each named set emptied)
//   [avbases.set.NAME]   BaseList = file, DownloadIndex = file,
//                        Extends = name[, name ...] (appended)
//
// A set section is read only for a set already known (built in or named by
// an earlier "Sets"). An absent value counts as an empty text.
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_BASESETS_H
#define ICAPSERVER_ENGINESERVICE_BASESETS_H

#include <cstdint>
#include <list>

#include "engine/moxstd/MoxString.h"
#include "icapserver/engineservice/ConfigReader.h"

namespace libav {

struct TBasesetDescription {
  moxstd::string Name;
  moxstd::string BaseList;       // set file in the bases folder
  moxstd::string DownloadIndex;  // must not be empty
  std::list<moxstd::string> Extends;
  int32_t Reserved = -1;
};

// Access to the four members of a description, in declaration order.
struct TBasesetDescription_Modifier {
  explicit TBasesetDescription_Modifier(TBasesetDescription* d)
      : Name(&d->Name), BaseList(&d->BaseList), DownloadIndex(&d->DownloadIndex), Extends(&d->Extends) {}
  moxstd::string* Name;
  moxstd::string* BaseList;
  moxstd::string* DownloadIndex;
  std::list<moxstd::string>* Extends;
};

typedef std::list<TBasesetDescription> TBasesetList;

class TBaseSets {
 public:
  TBaseSets();

  // Reads "<folder>/scansets.cfg" after checking its signature against the
  // built-in key. True when the file was read without error; otherwise the
  // built-in sets are in place and the answer is false.
  bool Load(TMoxFileIO* io, const char* folder);
  // Only the built-in sets, flag cleared.
  void Reset();
  // The first set of exactly that name, or null.
  TBasesetDescription* Find(const char* name);
  // Finds or appends `name`, sets its files and replaces its extensions by
  // `extends` (none when null or empty).
  void AddDefault(const char* name, const char* baseList, const char* downloadIndex, const char* extends);
  void AddDefault();
  // Removes sets missing a name or a file, then extensions naming no set;
  // true when nothing was removed.
  bool Validate();

  const TBasesetList& Sets() const { return sets_; }
  bool FileLoaded() const { return loaded_; }
  const char* FileName() const { return file_name_; }

 private:
  const char* file_name_;
  TBasesetList sets_;
  bool loaded_ = false;
};

class TBasesetReader : public moxconfig::TConfigReader {
 public:
  explicit TBasesetReader(TBasesetList* sets);

 protected:
  int ProcessSection(const char* name) override;
  bool ProcessLine(int section, const char* key, char* value) override;

 private:
  TBasesetDescription* Find(const char* name);

  TBasesetList* sets_;
  TBasesetDescription* current_ = nullptr;
};

}  // namespace libav

#endif  // ICAPSERVER_ENGINESERVICE_BASESETS_H
