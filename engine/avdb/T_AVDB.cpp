/*
 * Loads the base files named by a set file into page memory, links their code modules and keeps
 * the record tables that a scanner walks. T_AVDB::Load opens a block cache for the time of the
 * load and lets a T_AVDB_Loader read the set and run one or two passes over its files; the
 * finished tables then pass to T_AVDB. Records hold pointers into the same pages, so tables, links
 * and pages are dropped together by Unload. Further scan sets only select among files already
 * loaded, and RegisterEngine needs the work area that a load creates.
 */
#include "engine/avdb/T_AVDB.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/avdb/BaseFile.h"
#include "engine/linker/TLinkLoader_Coff.h"
#include "engine/scanner/TLinkApi.h"

// Process-wide: while it is set, RegisterEngine refuses, so one database at a time can be
// registered.
CBaseWork* Global_Linkapi = nullptr;

// Text beyond 511 characters is cut before it reaches the callback.
void TOrvWorld::Printf(const char* format, ...) const {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  callbacks.Call(ORV_CB_TEXT, text);
}

// `type` is an index into kRecordTypes, not a stored subtype. For a sliced type the bit must be
// exactly one of 1 to 128: 4 gives the third slice, 3 gives null. Types without slices ignore it.
const TRecordsSlice* TAllRecords::GetSlice(int type, uint32_t slice_bit) const {
  if (type < 0 || type >= 8) return nullptr;
  const TRecordType& t = kRecordTypes[type];
  if (!t.sliced) return &slices[t.first_slice];
  for (int s = 0; s < 8; ++s) {
    if (slice_bit == (1u << s)) return &slices[t.first_slice + s];
  }
  return nullptr;
}

namespace {

const PageManager::EProtection kRead = PageManager::eProtectionRead;
// Every item of a code-module block takes at least its 8-byte head, so a
// block cannot hold more items than that: a larger count is damage, found
// before anything is sized by it.
const uint32_t kMinModuleItem = 8;
// The full forms hold name pointers, so records need pointer alignment where that is above 4.
const long kRecordAlignment = alignof(void*) > 4 ? static_cast<long>(alignof(void*)) : 4;

// A base or set file held open by descriptor between its signature check
// and its reading; Path() names that descriptor.
class TPinnedFile {
 public:
  TPinnedFile() : fd_(-1) { path_[0] = '\0'; }
  ~TPinnedFile() { Close(); }
  bool Open(const char* path) {
    Close();
    fd_ = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return false;
    // This path leads to the file that the descriptor holds, so the signature check and the later
    // read meet the same file even when another one takes over the original name. An empty path
    // means that nothing is open.
    snprintf(path_, sizeof(path_), "/proc/self/fd/%d", fd_);
    return true;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    path_[0] = '\0';
  }
  const char* Path() const { return path_; }

 private:
  int fd_;
  char path_[40];
};

// Positional reads through a block-cache handle, counting the bytes read.
class TCacheReader : public TBaseReader {
 public:
  TCacheReader(S_Handle* handle, uint32_t* counter) : handle_(handle), counter_(counter) {}
  // Fails on a short read as well as on an error, so a caller never gets a partly filled buffer as
  // success. The bytes read are counted in both the full and the short case.
  bool ReadAt(uint64_t offset, void* buffer, uint32_t size) override {
    int64_t position = -1;
    // A larger offset would turn negative in the cast to int64_t.
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        !Cache_OrvSetFilePointerEx(handle_, static_cast<int64_t>(offset), &position, 0) ||
        static_cast<uint64_t>(position) != offset) {
      return false;
    }
    uint32_t done = 0;
    if (!Cache_OrvReadFile(handle_, buffer, size, &done, nullptr)) return false;
    if (counter_ != nullptr) *counter_ += done;
    return done == size;
  }
  // A size that cannot be read counts as 0, the same as an empty file.
  uint64_t Size() override {
    int64_t size = 0;
    return Cache_OrvGetFileSizeEx(handle_, &size) ? static_cast<uint64_t>(size) : 0;
  }

 private:
  S_Handle* handle_;
  uint32_t* counter_;
};

// Failure shows as CacheInvalidHandle(), which the callers compare against.
S_Handle* OpenCached(const TOrvWorld& world, const char* path) {
  return Cache_OrvCreateFile_Ctx(world.cache, path, MOX_GENERIC_READ, 3, nullptr, MOX_OPEN_EXISTING, 0, nullptr);
}

// Progress hook handed to ReadBaseBlock; its argument must be the loader's TOrvWorld.
void RotateProgress(void* argument) {
  const TOrvWorld* world = static_cast<const TOrvWorld*>(argument);
  world->callbacks.Rotate(static_cast<moxptr_t>(0));
}

// Counts of the records of one record block by slice.
bool CountBlock(uint16_t subtype, const std::vector<uint8_t>& data, uint32_t item_count,
                uint32_t counts[kRecordSliceCount]) {
  const uint32_t stored = BaseRecordSize(subtype);
  // Subtype 0 and unknown subtypes enter no slice, which is no error.
  if (subtype == 0 || subtype >= kRecordTypeCount) return true;
  // Multiplied in 64 bits, so a huge item count cannot wrap round to a size that seems to fit.
  if (static_cast<uint64_t>(item_count) * stored > data.size()) return false;
  for (const TRecordType& type : kRecordTypes) {
    // The loop goes on after a match, because subtype 5 feeds two record types.
    if (type.subtype != subtype) continue;
    for (int s = 0; s < (type.sliced ? 8 : 1); ++s) {
      const uint32_t bit = type.sliced ? (1u << s) : 1u;
      for (uint32_t i = 0; i < item_count; ++i) {
        // A record is counted once for each slice it enters: slice mask 0x05 adds it to slices 0
        // and 2. The totals can therefore exceed the item count.
        if (type.should_load(data.data() + static_cast<size_t>(i) * stored, bit)) ++counts[type.first_slice + s];
      }
    }
  }
  return true;
}

// Callers index kRecordTypes with the result unchecked, so the slice ranges of the types must
// cover 0 to 42 without a gap: three types with one slice and five with 8 make 43.
int TypeOfSlice(int slice) {
  for (int t = 0; t < 8; ++t) {
    const TRecordType& type = kRecordTypes[t];
    if (slice >= type.first_slice && slice < type.first_slice + (type.sliced ? 8 : 1)) return t;
  }
  return -1;
}

}  // namespace

// One load of a set file into the pages, link library and record tables of
// a database.
class T_AVDB_Loader {
 public:
  T_AVDB_Loader(TOrvWorld& world, PageManager::TPageManager* pages, T_AVDB::ELoadMode mode,
                const TEngineFunctions* functions)
      : world_(world),
        pages_(pages),
        linker_(world.callbacks, pages),
        two_pass_(mode == T_AVDB::eLoadTwoPass),
        reserve_(mode == T_AVDB::eLoadHinted),
        functions_(functions),
        records_(nullptr),
        link_ids_(0),
        info_() {}
  // Deletes the tables of a load that failed; after DetachRecords the pointer is null and nothing
  // happens. The pages belong to the database and are not freed here.
  ~T_AVDB_Loader() {
    world_.callbacks.Rotate(static_cast<moxptr_t>(0));
    delete records_;
    world_.callbacks.Rotate(static_cast<moxptr_t>(0));
  }

  // The values count in hinted mode only as far as LoadBase reserves pages by them; two-pass mode
  // resets them and works out its own.
  void SetHints(const TMemSize& hints, uint32_t link_ids) {
    hints_ = hints;
    link_ids_ = link_ids;
  }
  const TMemSize& GetHints() const { return hints_; }
  uint32_t GetHintLinkIds() const { return link_ids_; }
  // Ownership passes to the caller, who must take the tables before the loader is deleted.
  TAllRecords* DetachRecords() {
    TAllRecords* records = records_;
    records_ = nullptr;
    return records;
  }

  bool LoadBase(const char* directory, const char* set_name, TLinkLibrary* links, CWorkArea* work_area);

 private:
  // The first pass only measures, the second stores. One-pass loading runs the second alone.
  enum EPass { ePassCalc, ePassLoad };
  // What the records of one file refer to. link_ids[t] keeps the order of the module items of
  // subtype t, because a record names its module by position in that list.
  struct TFileState {
    const char* names_area = nullptr;
    uint32_t names_size = 0;
    std::vector<uint32_t> link_ids[kRecordTypeCount];
    bool has_modules[kRecordTypeCount] = {};
  };

  bool ForeachFile(EPass pass);
  bool ProcessBaseFile(S_Handle* handle, EPass pass, size_t index);
  bool TwoPassCalc(TBaseReader& reader, const TBaseFileInfo& info, size_t index);
  bool DoLoadBase(TBaseReader& reader, const TBaseFileInfo& info, size_t index);
  bool ReadBlock(TBaseReader& reader, const BaseBlockRecord& block, std::vector<uint8_t>& data);
  bool StoreRecords(size_t index, uint16_t subtype, std::vector<TRecordSlice>& converted,
                    std::vector<uint32_t>* filled);
  bool PreallocateMemory();
  // Two-pass: takes the ranges reserved for files that the second pass
  // skipped out of every slice.
  void DropSkippedFiles();
  bool ReservePages(const TMemSize& hints);
  void SizeFilesFrom(size_t index);

  TOrvWorld& world_;
  PageManager::TPageManager* pages_;
  TLinkLoader_Coff linker_;
  TLinkLibrary* links_ = nullptr;
  bool two_pass_;
  bool reserve_;
  const TEngineFunctions* functions_;
  TAllRecords* records_;
  TMemSize hints_;
  uint32_t link_ids_;
  // Handed to callbacks by address. Its set_file and base_name point into set_name_ and lines_,
  // which must stay unchanged while callbacks can read them.
  TBaseLoadInfo info_;
  std::string set_name_;
  std::vector<std::string> lines_;
  TSetFileInfo set_;
  // Files before this index are already in info_.total_size; it keeps its value between the
  // passes, so the second adds nothing again.
  size_t sized_ = 0;
  // Two-pass: records per slice and file, then the fill position of each.
  std::vector<uint32_t> counts_[kRecordSliceCount];
  std::vector<uint32_t> fill_[kRecordSliceCount];
  // Files that a pass skipped: they contribute no records.
  std::vector<bool> skipped_;
};

bool T_AVDB_Loader::ReadBlock(TBaseReader& reader, const BaseBlockRecord& block, std::vector<uint8_t>& data) {
  world_.callbacks.Rotate(static_cast<moxptr_t>(0));
  return ReadBaseBlock(reader, block, data, RotateProgress, &world_) == kBaseOk;
}

// Classes with size 0 are passed over, so a database without, say, writable code asks for no such
// pages.
bool T_AVDB_Loader::ReservePages(const TMemSize& hints) {
  for (int c = 0; c < PageManager::kProtectionClasses; ++c) {
    if (hints.size[c] == 0) continue;
    if (!pages_->Reserve(static_cast<PageManager::EProtection>(c), hints.size[c])) return false;
  }
  return true;
}

// Builds everything in a fixed order: set file, empty tables, engine symbols, files, imports, page
// protection. A false return at any step ends the load and leaves the tables with the loader,
// whose destructor deletes them.
bool T_AVDB_Loader::LoadBase(const char* directory, const char* set_name, TLinkLibrary* links,
                             CWorkArea* work_area) {
  if (set_name == nullptr || links == nullptr || work_area == nullptr) return false;
  links_ = links;
  links->Clear();
  info_ = TBaseLoadInfo();
  set_name_ = set_name;
  info_.set_file = set_name_.c_str();
  if (!set_.Read(world_, directory, set_name) || set_.paths.empty()) return false;
  info_.base_files = static_cast<uint32_t>(set_.paths.size());
  // The line is the path without the set's directory: with prefix_length 6, "bases/x.dat" becomes
  // "x.dat".
  for (const std::string& path : set_.paths) lines_.push_back(path.substr(set_.prefix_length));

  records_ = new (std::nothrow) TAllRecords;
  if (records_ == nullptr) return false;
  const size_t files = set_.paths.size();
  records_->bases.resize(files);
  skipped_.assign(files, false);
  for (int s = 0; s < kRecordSliceCount; ++s) {
    TRecordsSlice& slice = records_->slices[s];
    slice.merged = two_pass_;
    slice.files.resize(files);
    if (two_pass_) {
      // One entry more than there are files, so the run of file f is starts[f] up to starts[f +
      // 1], the last file included.
      slice.starts.assign(files + 1, 0);
      counts_[s].assign(files, 0);
      fill_[s].assign(files, 0);
    }
  }

  if (!links->ExportEngineSymbols(work_area, functions_, &linker_)) return false;

  if (two_pass_) {
    // The first pass adds to these totals, so they must start from zero whatever hints were set.
    hints_ = TMemSize();
    link_ids_ = 0;
    if (!ForeachFile(ePassCalc)) return false;
    if (!PreallocateMemory()) return false;
    if (!ForeachFile(ePassLoad)) return false;
    DropSkippedFiles();
  } else {
    if (reserve_ && !ReservePages(hints_)) return false;
    if (!ForeachFile(ePassLoad)) return false;
  }
  // Runs after the last file, when the modules of all loaded files are in the library.
  if (!links->ImportLinkSymbols(world_.callbacks, &linker_, LinkApiPasswordReport())) return false;
  // Has to come last: names, records and the moves of DropSkippedFiles are written into pages of
  // the read-only class, which must stay writable until then.
  return pages_->ApplyProtection();
}

// Adds the sizes of the files ahead to the total before they are read, so that progress can be
// measured against it. Stops at the first file that does not open; ForeachFile calls again from
// the next index not yet sized, which picks up the files behind the gap.
void T_AVDB_Loader::SizeFilesFrom(size_t index) {
  for (size_t i = index; i < set_.paths.size(); ++i) {
    S_Handle* handle = OpenCached(world_, set_.paths[i].c_str());
    if (handle == CacheInvalidHandle()) return;
    world_.callbacks.Rotate(static_cast<moxptr_t>(0));
    uint32_t size = Cache_OrvGetFileSize(handle, nullptr);
    if (size == MOX_INVALID_POSITION) size = 0;
    // Two passes read each file twice, and done_size grows by the file size in both.
    info_.total_size += two_pass_ ? 2 * size : size;
    Cache_OrvCloseHandle(handle);
    sized_ = i + 1;
  }
}

// Runs one pass over the set's files in order. A skipped file contributes nothing and the pass
// goes on; a false return ends the whole load. The callbacks decide between the two in most
// doubtful cases, so their results matter here.
bool T_AVDB_Loader::ForeachFile(EPass pass) {
  for (size_t index = 0; index < set_.paths.size(); ++index) {
    const char* path = set_.paths[index].c_str();
    const char* line = lines_[index].c_str();
    if (index >= sized_) SizeFilesFrom(index);
    // Filled for skipped files too, so an index means the same file in bases, in the slices and in
    // the scan sets.
    CBase& base = records_->bases[index];
    base.path = set_.paths[index];
    const char* dot = strrchr(line, '.');
    base.base_name = dot == nullptr ? std::string(line) : std::string(line, dot - line);

    TPinnedFile pinned;
    bool skip = false;
    for (;;) {
      while (!pinned.Open(path)) {
        // Nonzero asks for another try; 0 goes on without an open file.
        if (world_.callbacks.Call(ORV_CB_BASE_MISSING, path) == 0) break;
      }
      world_.callbacks.Rotate(static_cast<moxptr_t>(0));
      // An unopened file is checked by its name, so the check reports it.
      const char* checked = pinned.Path()[0] != '\0' ? pinned.Path() : path;
      int answer = world_.callbacks.Call(ORV_CB_CHECK_SIGNATURE, checked);
      if (answer == 0) break;
      if (answer == -1007) {
        world_.callbacks.Call(ORV_CB_FILE_UNUSABLE, path);
        skip = true;
        break;
      }
      if (answer == -1011) {
        // Nonzero repeats opening and check from the start, 0 skips the file.
        if (world_.callbacks.Call(ORV_CB_BASE_MISSING, path) != 0) {
          // Closed first, so the next round opens the path afresh and takes a file that was put
          // there meanwhile.
          pinned.Close();
          continue;
        }
        world_.callbacks.Call(ORV_CB_FILE_UNUSABLE, path);
        skip = true;
        break;
      }
      moxptr_t arguments[2] = {mox_ptr_value(path), mox_ptr_value(line)};
      // Nonzero ends the load; 0 only leaves this file out.
      if (world_.callbacks.Call(ORV_CB_BASE_DAMAGED, arguments) != 0) return false;
      skip = true;
      break;
    }
    if (skip) {
      // Remembered across passes: StoreRecords never sees the file, and DropSkippedFiles closes
      // the range that the first pass may have counted for it.
      skipped_[index] = true;
      continue;
    }
    if (skipped_[index]) {
      // Skipped by the first pass, which reserved nothing for it: loading
      // it now would not fit the areas sized then.
      world_.callbacks.Call(ORV_CB_FILE_UNUSABLE, path);
      continue;
    }

    // Opened through the held descriptor, so what is read is what was checked. A file that passed
    // the check without being open ends the load.
    S_Handle* handle = pinned.Path()[0] != '\0' ? OpenCached(world_, pinned.Path()) : CacheInvalidHandle();
    if (handle == CacheInvalidHandle()) {
      world_.callbacks.Call(ORV_CB_FILE_UNUSABLE, path);
      return false;
    }
    info_.base_name = line;
    // TCacheReader adds to this while blocks are read, so callbacks during the file can show
    // partial progress.
    info_.file_read = 0;
    uint32_t size = Cache_OrvGetFileSize(handle, nullptr);
    info_.file_size = size == MOX_INVALID_POSITION ? 0 : size;
    bool ok = ProcessBaseFile(handle, pass, index);
    Cache_OrvCloseHandle(handle);
    pinned.Close();
    // Set to the full size at the end, since not every byte of a file has to be read in a pass.
    info_.file_read = info_.file_size;
    info_.done_size += info_.file_size;
    world_.callbacks.Call(ORV_CB_BASE_LOADED, &info_);
    world_.callbacks.Call(ORV_CB_BASE_PROCESSED, &info_);
    world_.callbacks.Rotate(static_cast<moxptr_t>(0));
    if (!ok) {
      world_.callbacks.Call(ORV_CB_BASE_FAILED, path);
      return false;
    }
  }
  return true;
}

// Reads header and block table, updates the dates that callbacks show and hands the blocks to the
// code of the current pass. A file without blocks succeeds at once and adds nothing.
bool T_AVDB_Loader::ProcessBaseFile(S_Handle* handle, EPass pass, size_t index) {
  TCacheReader reader(handle, &info_.file_read);
  TBaseFileInfo info;
  if (ReadBaseFileInfo(reader, info) != kBaseOk) return false;
  if (info.header.block_count == 0) return true;
  TBaseReleaseDate date = BaseReleaseDate(info.header);
  info_.current.year = date.year;
  info_.current.month = date.month;
  info_.current.day = date.day;
  info_.current.time = date.time;
  world_.callbacks.Call(ORV_CB_BASE_LOADED, &info_);
  world_.callbacks.Rotate(static_cast<moxptr_t>(0));
  TBaseReleaseDate newest = {info_.newest.year, info_.newest.month, info_.newest.day, info_.newest.time};
  // Keeps the latest date over all files read so far; an equal date changes nothing.
  if (CompareBaseReleaseDates(date, newest) > 0) info_.newest = info_.current;
  world_.callbacks.Rotate(static_cast<moxptr_t>(0));
  return pass == ePassCalc ? TwoPassCalc(reader, info, index) : DoLoadBase(reader, info, index);
}

// Measures what DoLoadBase will later store: records per slice, link ids, code memory and names.
// The block conditions must match those of DoLoadBase, because StoreRecords refuses more records
// than were counted here and DoLoadBase fails on fewer.
bool T_AVDB_Loader::TwoPassCalc(TBaseReader& reader, const TBaseFileInfo& info, size_t index) {
  std::vector<uint8_t> data;
  for (const BaseBlockRecord& block : info.blocks) {
    world_.callbacks.Rotate(static_cast<moxptr_t>(0));
    const uint32_t size = BaseBlockDataSize(block);
    if (block.type == kBlockRecords && block.subtype < kRecordTypeCount && size != 0) {
      if (!ReadBlock(reader, block, data)) return false;
      uint32_t counts[kRecordSliceCount] = {};
      if (!CountBlock(block.subtype, data, block.item_count, counts)) return false;
      // Added, not assigned, since a file may hold several blocks of one subtype.
      for (int s = 0; s < kRecordSliceCount; ++s) counts_[s][index] += counts[s];
    } else if (block.type == kBlockModules && block.subtype < kRecordTypeCount && size != 0) {
      if (block.item_count > size / kMinModuleItem) return false;
      // Items without code count too, as each gets a link id in the second pass.
      link_ids_ += block.item_count;
      if (!ReadBlock(reader, block, data)) return false;
      std::vector<TBaseModuleItem> items;
      if (SplitModuleItems(data.data(), static_cast<uint32_t>(data.size()), block.item_count, items) != kBaseOk) {
        return false;
      }
      for (const TBaseModuleItem& item : items) {
        if (item.code_size != 0 && !linker_.CalcSize(item.code, item.code_size, &hints_)) return false;
      }
    } else if (block.type == kBlockNames) {
      // Reserved with the alignment of 1 that DoLoadBase uses when it allocates the names area.
      // Every names block is counted here, while DoLoadBase keeps the first.
      if (!hints_.Reserve(static_cast<uint64_t>(size) + 2, 1, kRead)) return false;
    }
  }
  return true;
}

// Turns the counts of the first pass into ranges, reserves all pages at once and gives each slice
// one continuous area. Later passes write straight into it, so its size must not change any more.
bool T_AVDB_Loader::PreallocateMemory() {
  TMemSize areas;
  for (int s = 0; s < kRecordSliceCount; ++s) {
    const TRecordType& type = kRecordTypes[TypeOfSlice(s)];
    TRecordsSlice& slice = records_->slices[s];
    uint32_t total = 0;
    for (size_t f = 0; f < counts_[s].size(); ++f) {
      // Running sums: counts of 3, 0 and 5 give starts 0, 3, 3 and 8 and a total of 8.
      slice.starts[f] = total;
      total += counts_[s][f];
    }
    slice.starts[counts_[s].size()] = total;
    slice.total = total;
    if (!areas.Reserve(static_cast<uint64_t>(total) * type.short_size, kRecordAlignment, kRead) ||
        !areas.Reserve(static_cast<uint64_t>(total) * type.full_size, kRecordAlignment, kRead)) {
      return false;
    }
  }
  // Worked on a copy, so hints_ keeps its value when the sum cannot be reserved.
  TMemSize hints = hints_;
  if (!hints.Reserve(areas.size[kRead], areas.alignment[kRead], kRead)) return false;
  hints_ = hints;
  if (!ReservePages(hints_)) return false;
  for (int s = 0; s < kRecordSliceCount; ++s) {
    const TRecordType& type = kRecordTypes[TypeOfSlice(s)];
    TRecordsSlice& slice = records_->slices[s];
    // Slices without records get no area; the others take the sizes, alignment and order used for
    // the reservation above, short forms before full forms.
    if (slice.total == 0) continue;
    if (type.short_size != 0) {
      PageManager::TPageSection shorts = pages_->Allocate(static_cast<size_t>(slice.total) * type.short_size,
                                                          kRecordAlignment, kRead);
      if (shorts.address == nullptr) return false;
      slice.shorts = static_cast<const uint8_t*>(shorts.address);
    }
    PageManager::TPageSection fulls =
        pages_->Allocate(static_cast<size_t>(slice.total) * type.full_size, kRecordAlignment, kRead);
    if (fulls.address == nullptr) return false;
    slice.fulls = static_cast<const uint8_t*>(fulls.address);
  }
  return links_->ReserveLinkIds(link_ids_);
}

// Closes the gaps in place. With counts 3, 2 and 4 and the second file skipped, the third moves
// from 5 to 3, the starts become 0, 3, 3 and 7 and the total 7. It must run after the second pass,
// as StoreRecords places records by the old starts.
void T_AVDB_Loader::DropSkippedFiles() {
  for (int s = 0; s < kRecordSliceCount; ++s) {
    const TRecordType& type = kRecordTypes[TypeOfSlice(s)];
    TRecordsSlice& slice = records_->slices[s];
    uint8_t* shorts = const_cast<uint8_t*>(slice.shorts);
    uint8_t* fulls = const_cast<uint8_t*>(slice.fulls);
    // `from` follows the old layout by adding up the counts, since starts is rewritten on the way;
    // `to` never gets ahead of it.
    uint32_t from = 0;
    uint32_t to = 0;
    for (size_t f = 0; f < counts_[s].size(); ++f) {
      const uint32_t count = counts_[s][f];
      slice.starts[f] = to;
      if (!skipped_[f]) {
        if (count != 0 && from != to) {
          if (type.short_size != 0) {
            // memmove, because old and new range overlap when the gap is smaller than the run: 5
            // to 8 onto 3 to 6 in the example.
            memmove(shorts + static_cast<size_t>(to) * type.short_size,
                    shorts + static_cast<size_t>(from) * type.short_size, static_cast<size_t>(count) * type.short_size);
          }
          memmove(fulls + static_cast<size_t>(to) * type.full_size, fulls + static_cast<size_t>(from) * type.full_size,
                  static_cast<size_t>(count) * type.full_size);
        }
        to += count;
      }
      from += count;
    }
    slice.starts[counts_[s].size()] = to;
    slice.total = to;
  }
}

// Copies converted records, indexed by slice number, to their final place. In two-pass mode that
// is the file's own range in the merged slice, otherwise a run that belongs to the file alone.
bool T_AVDB_Loader::StoreRecords(size_t index, uint16_t subtype, std::vector<TRecordSlice>& converted,
                                 std::vector<uint32_t>* /*filled*/) {
  for (const TRecordType& type : kRecordTypes) {
    if (type.subtype != subtype) continue;
    for (int s = type.first_slice; s < type.first_slice + (type.sliced ? 8 : 1); ++s) {
      const TRecordSlice& part = converted[s];
      if (part.count == 0) continue;
      TRecordsSlice& slice = records_->slices[s];
      if (two_pass_) {
        uint32_t at = slice.starts[index] + fill_[s][index];
        // Checked before any byte is copied: if the file yields more records than in the first
        // pass, they would run into the next file's range.
        if (fill_[s][index] + part.count > counts_[s][index]) return false;
        if (type.short_size != 0) {
          memcpy(const_cast<uint8_t*>(slice.shorts) + static_cast<size_t>(at) * type.short_size, part.shorts.data(),
                 part.shorts.size());
        }
        memcpy(const_cast<uint8_t*>(slice.fulls) + static_cast<size_t>(at) * type.full_size, part.fulls.data(),
               part.fulls.size());
        fill_[s][index] += part.count;
        continue;
      }
      // One pass: the file's run grows by this block's records.
      TBaseRecords_S& run = slice.files[index];
      // The run must stay continuous, so a run of 100 records followed by a block of 20 gets a new
      // area for 120 and the old records are copied over. The former area is not given back before
      // the database unloads.
      const uint32_t count = run.count + part.count;
      uint8_t* shorts = nullptr;
      if (type.short_size != 0) {
        PageManager::TPageSection section =
            pages_->Allocate(static_cast<size_t>(count) * type.short_size, kRecordAlignment, kRead);
        if (section.address == nullptr) return false;
        shorts = static_cast<uint8_t*>(section.address);
        if (run.count != 0) memcpy(shorts, run.shorts, static_cast<size_t>(run.count) * type.short_size);
        memcpy(shorts + static_cast<size_t>(run.count) * type.short_size, part.shorts.data(), part.shorts.size());
      }
      PageManager::TPageSection section =
          pages_->Allocate(static_cast<size_t>(count) * type.full_size, kRecordAlignment, kRead);
      if (section.address == nullptr) return false;
      uint8_t* fulls = static_cast<uint8_t*>(section.address);
      if (run.count != 0) memcpy(fulls, run.fulls, static_cast<size_t>(run.count) * type.full_size);
      memcpy(fulls + static_cast<size_t>(run.count) * type.full_size, part.fulls.data(), part.fulls.size());
      // Set only after both areas exist, so a failed allocation leaves the former run in place.
      run.shorts = shorts;
      run.fulls = fulls;
      run.count = count;
    }
  }
  return true;
}

// Walks the block list three times because records point to names and link ids: both must exist
// before the first record is converted, whatever the order of the blocks in the file.
bool T_AVDB_Loader::DoLoadBase(TBaseReader& reader, const TBaseFileInfo& info, size_t index) {
  TFileState file;
  uint32_t module_counts[kRecordTypeCount] = {};
  uint32_t link_count = 0;
  std::vector<uint8_t> data;
  // First walk: module counts and the names block.
  for (const BaseBlockRecord& block : info.blocks) {
    world_.callbacks.Rotate(static_cast<moxptr_t>(0));
    if (block.type == kBlockModules && block.subtype < kRecordTypeCount) {
      // Tested before the count sizes the link id lists. An empty block passes only with a count
      // of 0.
      if (block.item_count > BaseBlockDataSize(block) / kMinModuleItem) return false;
      file.has_modules[block.subtype] = true;
      module_counts[block.subtype] += block.item_count;
      link_count += block.item_count;
    } else if (block.type == kBlockNames && file.names_area == nullptr) {
      if (!ReadBlock(reader, block, data)) return false;
      std::vector<char> area;
      if (LoadNamesArea(data.data(), static_cast<uint32_t>(data.size()), block.item_count, area) != kBaseOk) {
        return false;
      }
      PageManager::TPageSection section = pages_->Allocate(area.size(), 1, kRead);
      if (section.address == nullptr) return false;
      // Copied into the pages because the converted records keep pointers into this area after the
      // loader is gone.
      memcpy(section.address, area.data(), area.size());
      file.names_area = static_cast<const char*>(section.address);
      // Kept with its size, so MakeFullName can find the area to which a name pointer belongs.
      records_->names.push_back(TNamesArea{file.names_area, area.size()});
      // The size of the stored block, not of the area: name offsets are checked against the names
      // block.
      file.names_size = static_cast<uint32_t>(data.size());
      info_.names += CountNames(area, block.item_count);
    }
  }
  for (uint16_t t = 0; t < kRecordTypeCount; ++t) file.link_ids[t].reserve(module_counts[t]);
  // In two-pass mode PreallocateMemory has already reserved the ids of all files.
  if (!two_pass_ && !links_->ReserveLinkIds(link_count)) return false;

  // Second walk: code modules.
  for (const BaseBlockRecord& block : info.blocks) {
    world_.callbacks.Rotate(static_cast<moxptr_t>(0));
    if (block.type != kBlockModules || block.subtype >= kRecordTypeCount || BaseBlockDataSize(block) == 0) continue;
    if (!ReadBlock(reader, block, data)) return false;
    std::vector<TBaseModuleItem> items;
    if (SplitModuleItems(data.data(), static_cast<uint32_t>(data.size()), block.item_count, items) != kBaseOk) {
      return false;
    }
    for (const TBaseModuleItem& item : items) {
      world_.callbacks.Rotate(static_cast<moxptr_t>(0));
      CLink* link = new (std::nothrow) CLink;
      if (link == nullptr) return false;
      // A nonzero id means that the library has the link; on 0 it is still owned here and must be
      // deleted.
      uint32_t id = links_->RegisterLink(link);
      if (id == 0) {
        delete link;
        return false;
      }
      // Stored before the module loads and for items without code as well. A missing entry would
      // shift the later ones, and records would pick the wrong module.
      file.link_ids[block.subtype].push_back(id);
      // A module that fails to load is reported but does not end the load; its link and id stay.
      if (item.code_size != 0 && !linker_.LoadModule(item.code, item.code_size, link)) {
        world_.callbacks.Call(ORV_CB_LINK_FAILED, &info_);
      }
    }
    world_.callbacks.Call(ORV_CB_BASE_LOADED, &info_);
  }

  // Third walk: record blocks.
  world_.callbacks.Rotate(static_cast<moxptr_t>(0));
  world_.callbacks.Rotate(static_cast<moxptr_t>(0));
  for (const BaseBlockRecord& block : info.blocks) {
    world_.callbacks.Rotate(static_cast<moxptr_t>(0));
    if (block.type != kBlockRecords || block.subtype >= kRecordTypeCount || BaseBlockDataSize(block) == 0) continue;
    if (!ReadBlock(reader, block, data)) return false;
    info_.records += block.item_count;
    info_.records_by_type[block.subtype] += block.item_count;
    // Subtype 0 has been added to the statistics above and has nothing to convert.
    if (block.subtype == 0) continue;
    TConvertContext context;
    context.names_area = file.names_area;
    context.names_size = file.names_size;
    // Points into the list filled by the second walk, which no longer grows here, so the pointer
    // stays valid during the conversion.
    context.link_ids = file.link_ids[block.subtype].data();
    context.link_count = static_cast<uint32_t>(file.link_ids[block.subtype].size());
    context.has_modules = file.has_modules[block.subtype];
    std::vector<TRecordSlice> converted(kRecordSliceCount);
    if (ConvertRecordBlock(block.subtype, data.data(), static_cast<uint32_t>(data.size()), block.item_count, context,
                           converted) != kBaseOk) {
      return false;
    }
    if (!StoreRecords(index, block.subtype, converted, nullptr)) return false;
    world_.callbacks.Call(ORV_CB_BASE_LOADED, &info_);
  }
  if (two_pass_) {
    for (int s = 0; s < kRecordSliceCount; ++s) {
      // Fewer records than counted would leave unwritten entries inside the file's range, so the
      // load fails instead.
      if (fill_[s][index] != counts_[s][index]) return false;
    }
  }
  return true;
}

// Checks and reads a set file and turns its lines into paths. The paths are filled in at the very
// end, so after a failure the list is empty.
bool TSetFileInfo::Read(const TOrvWorld& world, const char* directory, const char* name) {
  paths.clear();
  prefix_length = 0;
  world.callbacks.Rotate(static_cast<moxptr_t>(0));
  if (name == nullptr) return false;
  std::string dir = directory == nullptr ? "" : directory;
  // Together with the test below this keeps the whole path, with its final zero, within 512 bytes.
  if (dir.size() > 510) return false;
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  if (path.size() + strlen(name) >= 512) return false;
  path += name;

  TPinnedFile pinned;
  while (!pinned.Open(path.c_str())) {
    if (world.callbacks.Call(ORV_CB_SET_MISSING, path.c_str()) == 0) break;
  }
  const char* checked = pinned.Path()[0] != '\0' ? pinned.Path() : path.c_str();
  int answer = world.callbacks.Call(ORV_CB_CHECK_SIGNATURE, checked);
  if (answer == -1007 || answer == -1011) {
    world.callbacks.Call(ORV_CB_FILE_UNUSABLE, path.c_str());
    return false;
  }
  // With any other nonzero answer the callback decides: nonzero refuses the set, 0 goes on to read
  // it. For a base file, 0 means leaving it out.
  if (answer != 0 && world.callbacks.Call(ORV_CB_SET_DAMAGED, path.c_str()) != 0) return false;
  if (pinned.Path()[0] == '\0') {
    world.callbacks.Call(ORV_CB_FILE_UNUSABLE, path.c_str());
    return false;
  }
  TMoxCache* cache = world.cache;
  S_Handle* handle = Cache_OrvCreateFile_Ctx(cache, pinned.Path(), MOX_GENERIC_READ, 3, nullptr, MOX_OPEN_EXISTING,
                                             0, nullptr);
  if (handle == CacheInvalidHandle()) {
    world.callbacks.Call(ORV_CB_FILE_UNUSABLE, path.c_str());
    return false;
  }
  // Set files are small text files; a bounded read keeps a damaged one from
  // taking memory.
  const uint32_t kMaxSetFile = 1u << 20;
  uint32_t size = Cache_OrvGetFileSize(handle, nullptr);
  std::vector<char> text;
  bool ok = size != MOX_INVALID_POSITION && size <= kMaxSetFile;
  if (ok) {
    text.resize(size);
    uint32_t done = 0;
    // An empty file is passed to ParseSetFile without a read call.
    ok = size == 0 || (Cache_OrvReadFile(handle, text.data(), size, &done, nullptr) && done == size);
  }
  Cache_OrvCloseHandle(handle);
  if (!ok) return false;
  std::vector<TSetFileEntry> entries;
  if (!ParseSetFile(text.data(), text.size(), dir, name, entries)) return false;
  // The lines take the prefix that the set file took: none for an empty
  // directory, whose set file is read from the current one.
  std::string prefix = dir;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  // "bases" and "bases/" both give 6, an empty directory 0. LoadBase cuts this many characters off
  // each path.
  prefix_length = prefix.size();
  for (const TSetFileEntry& entry : entries) paths.push_back(entry.path);
  return true;
}

T_AVDB::T_AVDB(const TOrvCallbackEx& callbacks, TMoxFileIO* io, bool& success)
    : pages_(nullptr),
      records_(nullptr),
      work_area_(nullptr),
      user_data_(nullptr),
      mode_(eLoadTwoPass),
      hint_link_ids_(0),
      registered_(false),
      functions_(LinkApiEngineFunctions()) {
  world_.callbacks = callbacks;
  world_.io = moxfio_CreateOrUse(io);
  pages_ = new (std::nothrow) PageManager::TPageManager();
  // The only sign of failure that the constructor gives, so callers have to look at it before they
  // use the object.
  success = world_.io != nullptr && pages_ != nullptr && pages_->IsValid();
}

// Gives up the registration before the data goes. Unload can return early while the database is in
// use, so scan sets and links are cleared here once more, and the pages go last.
T_AVDB::~T_AVDB() {
  UnregisterEngine();
  Unload();
  for (TScanSet* set : scan_sets_) delete set;
  scan_sets_.clear();
  if (world_.io != nullptr) moxfio_Release(world_.io);
  links_.Clear();
  delete pages_;
}

bool T_AVDB::Load(const char* directory, const char* set_name) {
  // The cache exists only during a load, so a non-null pointer means that one is running, for
  // instance when a callback calls back into Load.
  if (world_.cache != nullptr) return false;
  world_.cache = Cache_Init(world_.io);
  if (world_.cache == nullptr) return false;
  bool ok = Do_Load(directory, set_name);
  Cache_Destroy(world_.cache);
  world_.cache = nullptr;
  return ok;
}

bool T_AVDB::Do_Load(const char* directory, const char* set_name) {
  // Replaces the former load completely; refused with nothing changed while the database is in
  // use.
  if (!Unload()) return false;
  if (set_name == nullptr || set_name[0] == '\0') return false;
  work_area_ = static_cast<CWorkArea*>(calloc(1, sizeof(CWorkArea)));
  if (work_area_ == nullptr) return false;
  T_AVDB_Loader* loader = new (std::nothrow) T_AVDB_Loader(world_, pages_, mode_, functions_);
  if (loader == nullptr) return false;
  loader->SetHints(hints_, hint_link_ids_);
  if (!loader->LoadBase(directory, set_name, &links_, work_area_)) {
    delete loader;
    return false;
  }
  // Taken before the loader is deleted, whose destructor would otherwise free the tables.
  records_ = loader->DetachRecords();
  if (mode_ == eLoadTwoPass) {
    // The measured sizes are kept, so a later load in hinted mode can reserve its pages without a
    // measuring pass.
    hints_ = loader->GetHints();
    hint_link_ids_ = loader->GetHintLinkIds();
  }
  world_.callbacks.Rotate(static_cast<moxptr_t>(0));
  TScanSet* set = new (std::nothrow) TScanSet;
  bool ok = set != nullptr && !records_->bases.empty();
  if (ok) {
    // The first scan set selects every file of the load. Unload has emptied the list, so this set
    // gets index 0.
    for (uint32_t i = 0; i < records_->bases.size(); ++i) set->indexes.push_back(i);
    world_.callbacks.Rotate(static_cast<moxptr_t>(0));
    scan_sets_.push_back(set);
    ok = scan_sets_.size() == 1;
  } else {
    delete set;
  }
  world_.callbacks.Rotate(static_cast<moxptr_t>(0));
  delete loader;
  // Also deletes the set if it was already in the list; the branch above deletes one that never
  // got there.
  if (!ok) Unload();
  return ok;
}

bool T_AVDB::LoadScanSet(const char* directory, const char* set_name, int* index) {
  if (world_.cache != nullptr) return false;
  world_.cache = Cache_Init(world_.io);
  if (world_.cache == nullptr) return false;
  bool ok = Do_LoadScanSet(directory, set_name, index);
  Cache_Destroy(world_.cache);
  world_.cache = nullptr;
  return ok;
}

// Adds a choice of files already loaded and reads no base file itself. One path that is not loaded
// makes the whole set fail. After a Load the first set added here gets index 1.
bool T_AVDB::Do_LoadScanSet(const char* directory, const char* set_name, int* index) {
  if (set_name == nullptr || index == nullptr) return false;
  TSetFileInfo info;
  if (!info.Read(world_, directory, set_name)) return false;
  TScanSet* set = new (std::nothrow) TScanSet;
  if (set == nullptr) return false;
  for (const std::string& path : info.paths) {
    bool found = false;
    if (records_ != nullptr) {
      for (uint32_t i = 0; i < records_->bases.size(); ++i) {
        // Compared as text, so the directory must be given such that the paths come out exactly as
        // in Load.
        if (records_->bases[i].path == path) {
          set->indexes.push_back(i);
          found = true;
          break;
        }
      }
    }
    if (!found) {
      delete set;
      *index = 0;
      return false;
    }
  }
  scan_sets_.push_back(set);
  *index = static_cast<int>(scan_sets_.size()) - 1;
  return true;
}

// Links and tables go before the pages, since slices and names point into them. Also works when
// nothing is loaded.
bool T_AVDB::Unload() {
  if (IsInUse()) return false;
  links_.Clear();
  delete records_;
  records_ = nullptr;
  pages_->FreeAll();
  while (!scan_sets_.empty()) {
    world_.callbacks.Rotate(static_cast<moxptr_t>(0));
    delete scan_sets_.back();
    scan_sets_.pop_back();
  }
  free(work_area_);
  work_area_ = nullptr;
  return true;
}

// The set stays owned by the database, and the pointer is dead after Unload.
const TScanSet* T_AVDB::GetScanSet(int index) const {
  if (index < 0 || index >= static_cast<int>(scan_sets_.size())) return nullptr;
  return scan_sets_[index];
}

bool T_AVDB::RegisterEngine(CBaseWork* scanner) {
  if (Global_Linkapi != nullptr || work_area_ == nullptr) return false;
  Global_Linkapi = scanner;
  work_area_->_Area_Owner = scanner;
  registered_ = true;
  return true;
}

void T_AVDB::UnregisterEngine() {
  // Only the object that registered may clear the global pointer; otherwise destroying a second
  // database would cut off the first.
  if (!registered_) return;
  Global_Linkapi = nullptr;
  registered_ = false;
}

// Code can lie in two protection classes, so both are asked.
bool T_AVDB::Is_CodeInLinks(const void* address) const {
  return pages_->IsMyAddress(PageManager::eProtectionCode, address) ||
         pages_->IsMyAddress(PageManager::eProtectionWritableCode, address);
}

// Takes effect at the next load in hinted mode; a successful two-pass load overwrites it.
bool T_AVDB::SetAllocHints(const TMemSize* hints) {
  if (hints == nullptr) return false;
  hints_ = *hints;
  return true;
}

bool T_AVDB::GetAllocHints(TMemSize* hints) const {
  if (hints == nullptr) return false;
  for (int c = 0; c < PageManager::kProtectionClasses; ++c) {
    PageManager::TPageStat stat;
    if (!pages_->GetStatistic(static_cast<PageManager::EProtection>(c), &stat)) return false;
    // Skipped bytes are included, so a reservation of this size also covers space that was passed
    // over without being handed out.
    hints->size[c] = static_cast<uint32_t>(stat.allocated_bytes + stat.skipped_bytes);
    hints->alignment[c] = 0;
  }
  return true;
}

void T_AVDB::SetFileIO(TMoxFileIO* io) {
  // Setting the current object again must not change its reference count, so it is ignored like
  // null.
  if (io == nullptr || io == world_.io) return;
  moxfio_AddRef(io);
  if (world_.io != nullptr) moxfio_Release(world_.io);
  world_.io = io;
}

// Finds the names area that holds the pointer, as the name is completed relative to that area's
// start. `line` must therefore be a name pointer from a loaded record, not a copy of its text. The
// destination is an empty string when no area matches.
bool T_AVDB::MakeFullName(char* destination, size_t size, const char* line) const {
  if (destination != nullptr && size > 0) destination[0] = '\0';
  if (records_ == nullptr || line == nullptr) return false;
  for (const TNamesArea& area : records_->names) {
    if (line > area.start && line < area.start + area.size) {
      return BaseMakeFullName(destination, size, line, area.start);
    }
  }
  return false;
}
