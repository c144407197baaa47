#include "updater/helper/AccountDatabases.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "updater/helper/NameServiceConfig.h"
#include "updater/helper/NameServiceModules.h"
#include "updater/helper/local_file_common.h"

namespace {

// Whether a group's password field lets an account that is no member in
// with the password (newgrp, sg): the shadow suite refuses every password
// for an empty field, and no password's hash is a locked field ("!" or "*"
// first) or the placeholder "x" of a password kept in the shadow file.
bool UsablePassword(const char* field) {
  return field && field[0] != '\0' && field[0] != '!' && field[0] != '*' && std::strcmp(field, "x") != 0;
}

// The largest entry read from a database: no real entry comes near it.
const size_t kMaxEntry = 1u << 24;

enum class Listing {
  kWhole,    // read to its end
  kStopped,  // the caller found what it looked for
  kMissing,  // there is no such file
  kFailed,   // it cannot be opened or read to its end (`error` says why)
};

// White space as isspace has it in the "C" locale, which these programs
// keep.
bool Blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The lines of a database file, parsed as the name service's own parsers
// (fgetgrent_r and its kin) parse them, without their cost: they note and
// restore their place in the stream and read a line through it at every
// entry, which takes longer for a file of 20,000 accounts than the rest of
// a run. The rules: leading white space of a line is skipped, an empty
// line and a comment ("#") are passed over; a field ends at its colon or
// at the line's end; a number field (strtoull's form, white space and a
// sign before decimal digits) must end at its colon or the line's end and
// fit 32 bits, or the line is passed over; the elements of a list end at a
// comma (or the list's own end), white space before each is skipped and
// empty ones are dropped. A text with a NUL byte, or a line of the compat
// entries ("+" or "-" first), is left to the system's parsers whole.
// `lines` gets the number of its lines (an entry's at most).
bool OwnParsersRead(const std::string& text, size_t& lines) {
  lines = 1;
  // A NUL byte ends the text early for strlen.
  bool own = std::strlen(text.c_str()) == text.size();
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    while (at < end && Blank(*at) && *at != '\n') ++at;
    if (at < end && (*at == '+' || *at == '-')) own = false;
    const void* newline = std::memchr(at, '\n', static_cast<size_t>(end - at));
    if (!newline) break;
    ++lines;
    at = static_cast<const char*>(newline) + 1;
  }
  return own;
}

char* Field(char*& at) {
  char* field = at;
  at = strchrnul(at, ':');
  if (*at != '\0') *at++ = '\0';
  return field;
}

template <typename Id>
bool Number(char*& at, Id& value) {
  // Plain digits that fit, as nearly every line has them, are read here
  // (in 32 bits: cheap on every host); anything else (white space, a sign,
  // a number out of range) by strtoull itself.
  unsigned long long read = 0;
  uint32_t digits = 0;
  char* end = at;
  bool plain = true;
  for (; *end >= '0' && *end <= '9'; ++end) {
    const uint32_t digit = static_cast<uint32_t>(*end - '0');
    if (digits > 429496729u || (digits == 429496729u && digit > 5)) {  // past 4294967295
      plain = false;
      break;
    }
    digits = digits * 10 + digit;
  }
  read = digits;
  if (!plain || end == at || (*end != ':' && *end != '\0')) read = std::strtoull(at, &end, 10);
  if (read > 0xffffffffull || end == at || (*end != ':' && *end != '\0')) return false;
  if (*end == ':') ++end;
  value = static_cast<Id>(read);
  at = end;
  return true;
}

// The elements of a list that ends at `end` ('\0': the line's end) into
// `into`, each then a null pointer.
void List(char*& at, char end, std::vector<char*>& into) {
  for (;;) {
    while (Blank(*at)) ++at;
    char* element = at;
    while (*at != '\0' && *at != ',' && *at != end) ++at;
    if (at > element) into.push_back(element);
    if (*at == '\0') break;
    const char ended = *at;
    *at++ = '\0';
    if (ended == end) break;
  }
  into.push_back(nullptr);
}

// The parsers of a line (cut out of its text, and cut up by them into
// fields): false for a line that the system's parsers pass over. `lists`
// holds the entry's lists; with `raw` given, the lists are not cut up
// (most are never asked about), their text is left there, the entry's
// lists empty: RawGroupLists and RawShadowLists cut it up as ParseLine
// would.
bool ParseLine(char* line, struct group& entry, std::vector<char*>& lists, char** raw) {
  entry.gr_name = Field(line);
  entry.gr_passwd = Field(line);
  if (!Number(line, entry.gr_gid)) return false;
  if (raw) {
    *raw = line;
    lists.push_back(nullptr);
  } else {
    List(line, '\0', lists);
  }
  entry.gr_mem = lists.data();
  return true;
}

bool ParseLine(char* line, struct passwd& entry, std::vector<char*>&, char**) {
  entry.pw_name = Field(line);
  entry.pw_passwd = Field(line);
  if (!Number(line, entry.pw_uid) || !Number(line, entry.pw_gid)) return false;
  // What follows cannot make the line one to pass over, and is not read
  // here: it is left whole.
  entry.pw_gecos = entry.pw_dir = entry.pw_shell = line;
  return true;
}

bool ParseLine(char* line, struct sgrp& entry, std::vector<char*>& lists, char** raw) {
  entry.sg_namp = Field(line);
  entry.sg_passwd = Field(line);
  if (raw) {
    *raw = line;
    lists.push_back(nullptr);
    entry.sg_adm = entry.sg_mem = lists.data();
    return true;
  }
  List(line, ':', lists);
  const size_t members = lists.size();
  List(line, '\0', lists);
  entry.sg_adm = lists.data();
  entry.sg_mem = lists.data() + members;
  return true;
}

// Calls `each` for every entry of the database text `text` (cut up in the
// process), parsed by ParseLine, or by `next` (fgetgrent_r and its kin)
// where OwnParsersRead says so or `own` is false, until it returns true.
// The system's parsers read it from memory too: on a stream of the file
// itself their seek back at every entry costs a seek and a read of the
// file. `lines`, when given, gets the number of its lines first (an
// entry's at most), for the caller to make room. `each` gets the entry
// and, with `raw` and ParseLine, the raw text of its lists (else a null
// pointer: the lists are the entry's). ListFile reads the file `path`
// whole for it.
template <typename Entry, typename Each>
Listing ListText(std::string& text, int (*next)(FILE*, Entry*, char*, size_t, Entry**), const Each& each,
                 int& error, bool own = true, size_t* lines = nullptr, bool raw = false) {
  error = 0;
  if (text.empty()) return Listing::kWhole;
  size_t counted = 0;
  const bool ownParsers = OwnParsersRead(text, counted) && own;
  if (lines) *lines = counted;
  if (ownParsers) {
    // Each line is cut out of the text in its place: its newline becomes
    // its end.
    std::vector<char*> lists;
    char* at = &text[0];
    char* const last = at + text.size();  // the text's own terminating NUL
    while (at < last) {
      char* end = static_cast<char*>(std::memchr(at, '\n', static_cast<size_t>(last - at)));
      if (!end) end = last;
      *end = '\0';
      char* line = at;
      at = end + 1;
      while (Blank(*line)) ++line;
      if (*line == '\0' || *line == '#') continue;
      lists.clear();
      Entry entry;
      char* rawLists = nullptr;
      if (ParseLine(line, entry, lists, raw ? &rawLists : nullptr) && each(entry, rawLists))
        return Listing::kStopped;
    }
    return Listing::kWhole;
  }
  FILE* stream = fmemopen(&text[0], text.size(), "r");
  if (!stream) {
    error = errno;
    return Listing::kFailed;
  }
  std::vector<char> buffer(4096);
  Listing listing = Listing::kWhole;
  for (;;) {
    Entry entry;
    Entry* found = nullptr;
    const int result = next(stream, &entry, buffer.data(), buffer.size(), &found);
    // The parser goes back to the entry's start when it does not fit.
    if (result == ERANGE && buffer.size() < kMaxEntry) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (result == ENOENT && !std::ferror(stream)) break;
    if (result != 0 || !found) {
      error = result != 0 && result != ENOENT ? result : EIO;
      listing = Listing::kFailed;
      break;
    }
    if (each(*found, static_cast<const char*>(nullptr))) {
      listing = Listing::kStopped;
      break;
    }
  }
  std::fclose(stream);
  return listing;
}

template <typename Entry, typename Each>
Listing ListFile(const std::string& path, int (*next)(FILE*, Entry*, char*, size_t, Entry**),
                 const Each& each, int& error, size_t* lines = nullptr, bool raw = false,
                 std::string* whole = nullptr) {
  error = 0;
  std::string text;
  if (!ReadWhole(path, text)) {
    error = errno;
    return error == ENOENT ? Listing::kMissing : Listing::kFailed;
  }
  if (whole) *whole = text;  // before the parsers cut it up
  return ListText(text, next, each, error, true, lines, raw);
}

// Whether the database text `text` has an entry named `name`: a line
// whose first field (after white space, as the parsers skip it) is that
// name. Asked seldom: the text is searched each time.
bool HasEntryNamed(const std::string& text, const std::string& name) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    while (at < end && Blank(text[at])) ++at;
    if (end - at >= name.size() && text.compare(at, name.size(), name) == 0 &&
        (at + name.size() == end || text[at + name.size()] == ':'))
      return true;
    at = end + 1;
  }
  return false;
}

// Calls `each` for every entry the name service lists with `next` (getgrent_r
// and its kin) until it returns true; true when one did. Its lists end
// alike on an error and at their end, so they only add to what the files
// say.
template <typename Entry, typename Each>
bool ListNameService(void (*open)(), int (*next)(Entry*, char*, size_t, Entry**), void (*close)(),
                     const Each& each) {
  std::vector<char> buffer(4096);
  bool stopped = false;
  open();
  for (;;) {
    Entry entry;
    Entry* found = nullptr;
    const int result = next(&entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE && buffer.size() < kMaxEntry) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (result != 0 || !found) break;
    if (each(*found)) {
      stopped = true;
      break;
    }
  }
  close();
  return stopped;
}

// A list of account names kept as one string, each name ended by a NUL
// byte (which no name holds): one string for a group's list in place of
// one per name, most of which are never asked about.
void AddNames(std::string& list, char** names) {
  for (char** name = names; name && *name; ++name) list.append(*name, std::strlen(*name) + 1);
}

bool SameNames(const std::string& list, char** names) {
  size_t at = 0;
  for (char** name = names; name && *name; ++name) {
    const size_t length = std::strlen(*name);
    if (at + length >= list.size() || list.compare(at, length, *name) != 0 || list[at + length] != '\0')
      return false;
    at += length + 1;
  }
  return at == list.size();
}

// Calls `each` for every name of `list` until it returns true; true when
// one did.
template <typename Each>
bool EachName(const std::string& list, const Each& each) {
  for (size_t at = 0; at < list.size();) {
    const size_t end = list.find('\0', at);
    if (each(list.substr(at, end - at))) return true;
    at = end + 1;
  }
  return false;
}

// The names of a group's raw member list (ParseLine's `raw`) added to
// `names` (AddNames).
void RawGroupLists(const std::string& raw, std::string& names) {
  std::string text = raw;
  char* at = &text[0];
  std::vector<char*> lists;
  List(at, '\0', lists);
  AddNames(names, lists.data());
}

// The members and the administrators of a group shadow entry's raw
// lists (ParseLine's `raw`) added to `members` and `administrators`
// (AddNames).
void RawShadowLists(const std::string& raw, std::string& members, std::string& administrators) {
  std::string text = raw;
  char* at = &text[0];
  std::vector<char*> lists;
  List(at, ':', lists);
  const size_t first = lists.size();
  List(at, '\0', lists);
  AddNames(members, lists.data() + first);
  AddNames(administrators, lists.data());
}

// Whether the raw lists of a group shadow entry name anyone: a character
// other than white space and commas, but for the colon that ends the
// first list.
bool RawShadowListsName(const char* raw) {
  bool colon = false;
  for (; *raw != '\0'; ++raw) {
    if (*raw == ':' && !colon) {
      colon = true;
    } else if (!Blank(*raw) && *raw != ',') {
      return true;
    }
  }
  return false;
}

}  // namespace

// What the databases said, each read once: the entries of the group and
// user databases in their order, the group shadow file's lists by group
// name, and how each read ended; the answer to each question, once given.
// A system of 20,000 accounts has that many entries: each is kept once,
// in a list, and the few groups asked about are looked for in it; the
// index of the accounts by name is made only for a group that lists one.
class SystemGroupMembers::Databases {
 public:
  explicit Databases(const AccountFiles& files) : files_(files) {}

  GroupVerdict OtherMember(gid_t group, uid_t self);
  void ReadShadow();
  void SetSay(void (*say)(const std::string& line)) { say_ = say; }

 private:
  struct Group {
    gid_t id = 0;
    std::string name;
    std::string members;    // AddNames
    bool inFile = false;    // read from the group file
    bool password = false;  // its password field lets a non-member in (UsablePassword)
    bool raw = false;       // `members` holds the raw text of its list yet (Members)
  };
  struct User {
    std::string name;
    uid_t id = 0;
    gid_t group = 0;  // its primary group
  };
  // How the read of the group shadow file ended.
  enum class Shadow { kUnread, kWhole, kMissing, kNotPermitted, kFailed };
  // Who an account name stands for.
  enum class Named { kRootOrSelf, kOther, kNoAccount };

  GroupVerdict Judge(gid_t group, uid_t self);
  static const std::string& Members(Group& group);
  const std::string* ShadowListed(const std::string& name);
  void ReadGroups();
  void ReadUsers();
  void LookUpGroup(gid_t group);
  bool GroupFileAnswersFirst();
  bool ListsOnlyTheFile(const char* database, const std::string& file, const char* servicesFile);
  const std::string& NameServices();
  Named WhoIs(const std::string& name, uid_t self, uid_t& other);
  std::string Label(gid_t group) const;
  std::string Account(const std::string& name, Named named, uid_t user) const;
  void SayUnreadSources(const char* database, const char* holds);

  AccountFiles files_;
  void (*say_)(const std::string& line) = nullptr;  // SystemGroupMembers::SayUnreadSources
  bool groupsRead_ = false;
  std::string groupsFailed_;  // why the group file could not be read whole
  std::vector<Group> groups_;
  int fileFirst_ = -1;  // GroupFileAnswersFirst, once known
  bool servicesRead_ = false;
  std::string services_;  // the name service's configuration, "" where it cannot be read
  // For the name service's answers by id and name: kept once it had to
  // grow for a long entry, so that the next question does not fail on it
  // again (each failed try reads the source anew).
  std::vector<char> answer_ = std::vector<char>(4096);
  std::unordered_set<gid_t> lookedUp_;                   // groups the name service was asked for by id
  std::unordered_map<gid_t, std::string> lookUpFailed_;  // why that failed, by group
  bool usersRead_ = false;
  std::string usersFailed_;  // why the user file could not be read whole
  std::vector<User> users_;
  bool indexed_ = false;                                      // usersByName_ made from users_
  std::unordered_multimap<std::string, uid_t> usersByName_;   // users_ and the name service's answers
  std::unordered_set<std::string> noAccount_;                 // names the name service does not know either
  std::map<std::pair<gid_t, uid_t>, GroupVerdict> verdicts_;  // by group and `self`
  Shadow shadow_ = Shadow::kUnread;
  std::string shadowFailed_;
  std::unordered_map<std::string, std::string> shadowLists_;  // members and administrators (AddNames)
  // The raw lists of the group shadow file's entries that name anyone, by
  // group name, each ended by a newline (which no line holds), until asked
  // about (ShadowListed).
  std::unordered_map<std::string, std::string> shadowRaw_;
  std::string shadowText_;                           // the group shadow file as read (HasEntryNamed)
  std::unordered_set<std::string> shadowPasswords_;  // the names whose entry has a usable password
};

// Where no source of the name service but the files can answer
// (ListsOnlyTheFile), its list is the file's again and is not read.
// Where it lists the files first among others (as a rule), its list
// begins with their entries again, in their order: each entry that
// repeats the file's entry at the same place adds nothing and is passed
// over, without a copy of every account and group; from the first that
// differs (another source, or a file changed since), every entry is kept.
void SystemGroupMembers::Databases::ReadGroups() {
  if (groupsRead_) return;
  groupsRead_ = true;
  SayUnreadSources("group", "the memberships");
  auto add = [this](const struct group& entry, bool fromFile) {
    groups_.emplace_back();
    Group& read = groups_.back();
    read.id = entry.gr_gid;
    read.name = entry.gr_name ? entry.gr_name : "";
    AddNames(read.members, entry.gr_mem);
    read.inFile = fromFile;
    read.password = UsablePassword(entry.gr_passwd);
  };
  int error = 0;
  size_t lines = 0;
  const Listing listing = ListFile<struct group>(
      files_.group, fgetgrent_r,
      [&](const struct group& entry, const char* raw) {
        if (groups_.empty()) groups_.reserve(lines);
        add(entry, true);
        if (raw) {
          groups_.back().members = raw;
          groups_.back().raw = true;
        }
        return false;
      },
      error, &lines, true);
  if (listing != Listing::kWhole)
    groupsFailed_ = "the group file " + Quoted(files_.group) + " cannot be read: " + std::strerror(error);
  // Every entry the name service lists, for its sources beside the file.
  if (ListsOnlyTheFile("group", files_.group, "/etc/group")) return;
  const size_t inFile = groups_.size();
  size_t next = 0;
  ListNameService<struct group>(setgrent, getgrent_r, endgrent, [&](const struct group& entry) {
    if (next < inFile && groups_[next].id == entry.gr_gid &&
        groups_[next].name == (entry.gr_name ? entry.gr_name : "") &&
        SameNames(Members(groups_[next]), entry.gr_mem)) {
      ++next;
      return false;
    }
    next = inFile;
    add(entry, false);
    return false;
  });
}

void SystemGroupMembers::Databases::ReadUsers() {
  if (usersRead_) return;
  usersRead_ = true;
  SayUnreadSources("passwd", "the primary groups");
  auto add = [this](const struct passwd& entry) {
    users_.emplace_back();
    User& read = users_.back();
    read.name = entry.pw_name ? entry.pw_name : "";
    read.id = entry.pw_uid;
    read.group = entry.pw_gid;
  };
  int error = 0;
  size_t lines = 0;
  if (ListFile<struct passwd>(
          files_.user, fgetpwent_r,
          [&](const struct passwd& entry, const char*) {
            if (users_.empty()) users_.reserve(lines);
            add(entry);
            return false;
          },
          error, &lines) != Listing::kWhole)
    usersFailed_ = "the user file " + Quoted(files_.user) + " cannot be read: " + std::strerror(error);
  if (ListsOnlyTheFile("passwd", files_.user, "/etc/passwd")) return;
  const size_t inFile = users_.size();
  size_t next = 0;
  ListNameService<struct passwd>(setpwent, getpwent_r, endpwent, [&](const struct passwd& entry) {
    if (next < inFile && users_[next].id == entry.pw_uid && users_[next].group == entry.pw_gid &&
        users_[next].name == (entry.pw_name ? entry.pw_name : "")) {
      ++next;
      return false;
    }
    next = inFile;
    add(entry);
    return false;
  });
}

void SystemGroupMembers::Databases::ReadShadow() {
  if (shadow_ != Shadow::kUnread) return;
  int error = 0;
  const Listing listing = ListFile<struct sgrp>(
      files_.shadowGroup, fgetsgent_r,
      [this](const struct sgrp& entry, const char* raw) {
        if (UsablePassword(entry.sg_passwd)) shadowPasswords_.insert(entry.sg_namp ? entry.sg_namp : "");
        // Most groups list no one here: they need no entry.
        if (raw) {
          if (RawShadowListsName(raw))
            shadowRaw_[entry.sg_namp ? entry.sg_namp : ""].append(raw).push_back('\n');
          return false;
        }
        if ((!entry.sg_mem || !*entry.sg_mem) && (!entry.sg_adm || !*entry.sg_adm)) return false;
        std::string& listed = shadowLists_[entry.sg_namp ? entry.sg_namp : ""];
        AddNames(listed, entry.sg_mem);
        AddNames(listed, entry.sg_adm);
        return false;
      },
      error, nullptr, true, &shadowText_);
  if (listing == Listing::kWhole) {
    shadow_ = Shadow::kWhole;
    return;
  }
  shadowLists_.clear();
  shadowRaw_.clear();
  shadowText_.clear();
  shadowPasswords_.clear();
  if (listing == Listing::kMissing) {
    shadow_ = Shadow::kMissing;
  } else if ((error == EACCES || error == EPERM) && geteuid() != 0) {
    shadow_ = Shadow::kNotPermitted;
  } else {
    // Root (a run that drops from root reads the file before) is meant to
    // read it: where it may not (without the capabilities that override
    // file modes, the file 0000 as some systems ship it, or kept out by a
    // security module), who it lists cannot be told, as for any other
    // failure. Only an account's own run, which never may, judges by the
    // group database alone.
    shadow_ = Shadow::kFailed;
    shadowFailed_ =
        "the group shadow file " + Quoted(files_.shadowGroup) + " cannot be read: " + std::strerror(error);
  }
}

// The name service's entry of the id, from any of its sources: one that
// does not list its entries (a directory) answers for an id all the same.
// A group of the group file, where the name service asks that file
// first, is not looked up: its answer would be the file's first entry of
// the id, read already, and the look-up reads the file anew up to it.
void SystemGroupMembers::Databases::LookUpGroup(gid_t group) {
  if (!lookedUp_.insert(group).second) return;
  const bool inFile = std::any_of(groups_.begin(), groups_.end(),
                                  [group](const Group& entry) { return entry.id == group && entry.inFile; });
  if (inFile && GroupFileAnswersFirst()) return;
  for (;;) {
    struct group entry;
    struct group* found = nullptr;
    const int result = getgrgid_r(group, &entry, answer_.data(), answer_.size(), &found);
    if (result == ERANGE && answer_.size() < kMaxEntry) {
      answer_.resize(answer_.size() * 4);
      continue;
    }
    if (result != 0) {
      lookUpFailed_[group] =
          "the name service cannot look up the group: " + std::string(std::strerror(result));
      return;
    }
    if (!found) return;
    Group read;
    read.id = group;
    read.name = found->gr_name ? found->gr_name : "";
    AddNames(read.members, found->gr_mem);
    read.password = UsablePassword(found->gr_passwd);
    groups_.push_back(read);
    return;
  }
}

bool SystemGroupMembers::Databases::GroupFileAnswersFirst() {
  if (fileFirst_ < 0) fileFirst_ = ::GroupFileAnswersFirst(NameServices()) ? 1 : 0;
  return fileFirst_ != 0;
}

const std::string& SystemGroupMembers::Databases::NameServices() {
  if (!servicesRead_) {
    servicesRead_ = true;
    if (!ReadWhole(files_.nameServices, services_)) services_.clear();
  }
  return services_;
}

// The name service's list of a database repeats the file that was read
// when its only source that answers is that file: the one its "files"
// source reads (`servicesFile`, which the name service reads by that
// name), under the configuration the name service itself reads. Its
// listing, which parses the whole file again, is then passed over.
bool SystemGroupMembers::Databases::ListsOnlyTheFile(const char* database, const std::string& file,
                                                     const char* servicesFile) {
  static const char kServices[] = "/etc/nsswitch.conf";
  return file == servicesFile && files_.nameServices == kServices &&
         NameServiceListsOnlyTheFiles(NameServices(), database, NameServiceSourceLoads);
}

SystemGroupMembers::Databases::Named SystemGroupMembers::Databases::WhoIs(const std::string& name, uid_t self,
                                                                          uid_t& other) {
  if (noAccount_.count(name) != 0) return Named::kNoAccount;
  if (!indexed_) {
    indexed_ = true;
    usersByName_.reserve(users_.size());
    for (const User& user : users_) usersByName_.emplace(user.name, user.id);
  }
  if (usersByName_.count(name) == 0) {
    // A source of the name service that does not list its entries: asked
    // once for the name; what it answers is kept with the rest.
    for (;;) {
      struct passwd entry;
      struct passwd* found = nullptr;
      const int error = getpwnam_r(name.c_str(), &entry, answer_.data(), answer_.size(), &found);
      if (error == ERANGE && answer_.size() < (1u << 20)) {
        answer_.resize(answer_.size() * 4);
        continue;
      }
      if (error == 0 && found) {
        usersByName_.emplace(name, found->pw_uid);
      } else {
        noAccount_.insert(name);
        return Named::kNoAccount;
      }
      break;
    }
  }
  // A name that several entries share stands for each of their accounts.
  const auto users = usersByName_.equal_range(name);
  for (auto user = users.first; user != users.second; ++user) {
    if (IsOther(user->second, self)) {
      other = user->second;
      return Named::kOther;
    }
  }
  return Named::kRootOrSelf;
}

std::string SystemGroupMembers::Databases::Label(gid_t group) const {
  const auto entry =
      std::find_if(groups_.begin(), groups_.end(), [group](const Group& read) { return read.id == group; });
  if (entry != groups_.end() && !entry->name.empty())
    return "group " + Quoted(entry->name) + " (gid " + std::to_string(group) + ")";
  return "group " + std::to_string(group);
}

std::string SystemGroupMembers::Databases::Account(const std::string& name, Named named, uid_t user) const {
  if (named == Named::kNoAccount) return Quoted(name) + ", a name that no account has";
  return "the account " + Quoted(name) + " (uid " + std::to_string(user) + ")";
}

const std::string& SystemGroupMembers::Databases::Members(Group& group) {
  if (group.raw) {
    const std::string raw = std::move(group.members);
    group.members.clear();
    RawGroupLists(raw, group.members);
    group.raw = false;
  }
  return group.members;
}

// The names the group shadow file lists for the group `name`, or null.
const std::string* SystemGroupMembers::Databases::ShadowListed(const std::string& name) {
  const auto raw = shadowRaw_.find(name);
  if (raw != shadowRaw_.end()) {
    std::string& listed = shadowLists_[name];
    for (size_t at = 0; at < raw->second.size();) {
      const size_t end = raw->second.find('\n', at);
      std::string administrators;
      RawShadowLists(raw->second.substr(at, end - at), listed, administrators);
      listed += administrators;
      at = end + 1;
    }
    shadowRaw_.erase(raw);
  }
  const auto listed = shadowLists_.find(name);
  return listed == shadowLists_.end() ? nullptr : &listed->second;
}

// What was read answers a question the same each time it is asked.
GroupVerdict SystemGroupMembers::Databases::OtherMember(gid_t group, uid_t self) {
  const auto key = std::make_pair(group, self);
  const auto given = verdicts_.find(key);
  if (given != verdicts_.end()) return given->second;
  const GroupVerdict verdict = Judge(group, self);
  verdicts_[key] = verdict;
  return verdict;
}

GroupVerdict SystemGroupMembers::Databases::Judge(gid_t group, uid_t self) {
  GroupVerdict verdict;
  ReadGroups();
  ReadUsers();
  LookUpGroup(group);
  auto unknown = [&](const std::string& why) {
    verdict.kind = GroupVerdict::kUnknown;
    verdict.why = "who is in group " + std::to_string(group) + " cannot be told: " + why;
    return verdict;
  };
  if (!groupsFailed_.empty()) return unknown(groupsFailed_);
  if (!usersFailed_.empty()) return unknown(usersFailed_);
  const auto lookUp = lookUpFailed_.find(group);
  if (lookUp != lookUpFailed_.end()) return unknown(lookUp->second);
  auto other = [&](const std::string& why) {
    verdict.kind = GroupVerdict::kOther;
    verdict.why = why;
    return verdict;
  };
  std::vector<std::string> names;
  for (Group& entry : groups_) {
    if (entry.id != group) continue;
    if (std::find(names.begin(), names.end(), entry.name) == names.end()) names.push_back(entry.name);
    std::string why;
    if (EachName(Members(entry), [&](const std::string& member) {
          uid_t user = 0;
          const Named named = WhoIs(member, self, user);
          if (named == Named::kRootOrSelf) return false;
          const std::string label =
              entry.name.empty() ? "group " + std::to_string(group)
                                 : "group " + Quoted(entry.name) + " (gid " + std::to_string(group) + ")";
          why = label + " lists " + Account(member, named, user);
          return true;
        }))
      return other(why);
  }
  ReadShadow();
  if (shadow_ == Shadow::kFailed) return unknown(shadowFailed_);
  if (shadow_ == Shadow::kWhole) {
    for (const std::string& name : names) {
      const std::string* listed = ShadowListed(name);
      if (!listed) continue;
      std::string why;
      if (EachName(*listed, [&](const std::string& member) {
            uid_t user = 0;
            const Named named = WhoIs(member, self, user);
            if (named == Named::kRootOrSelf) return false;
            why = "the group shadow file lists " + Account(member, named, user) + " for group " +
                  Quoted(name) + " (gid " + std::to_string(group) + ")";
            return true;
          }))
        return other(why);
    }
  }
  for (const User& user : users_) {
    if (user.group == group && IsOther(user.id, self))
      return other(Label(group) + " is the primary group of " + Account(user.name, Named::kOther, user.id));
  }
  // newgrp and sg take the group shadow file's password of the name where
  // the file has an entry of it, else the group entry's own. A run that
  // may not read the file sees only the latter.
  for (const Group& entry : groups_) {
    if (entry.id != group) continue;
    if (!entry.password && shadowPasswords_.count(entry.name) == 0) continue;
    const bool inShadow = shadow_ == Shadow::kWhole && HasEntryNamed(shadowText_, entry.name);
    if (!(inShadow ? shadowPasswords_.count(entry.name) != 0 : entry.password)) continue;
    const std::string where = inShadow       ? "the group shadow file " + Quoted(files_.shadowGroup)
                              : entry.inFile ? "the group file " + Quoted(files_.group)
                                             : std::string("the name service's entry");
    return unknown(
        (entry.name.empty() ? "group " + std::to_string(group)
                            : "group " + Quoted(entry.name) + " (gid " + std::to_string(group) + ")") +
        " has a password in " + where + ", with which any account that knows it may join the group");
  }
  return verdict;
}

// Each source that the name service's configuration names for `database`
// and this program cannot load, said once, when that database is first
// read for the run.
void SystemGroupMembers::Databases::SayUnreadSources(const char* database, const char* holds) {
  if (!say_) return;
  for (const std::string& source :
       NameServiceSourcesNotLoaded(NameServices(), database, NameServiceSourceLoads))
    say_("The " + std::string(database) + " source " + Quoted(source) + " of " + files_.nameServices +
         " is not read: this program cannot load its module libnss_" + source + ".so.2, so " + holds +
         " it holds are not seen");
}

SystemGroupMembers::SystemGroupMembers() : SystemGroupMembers(AccountFiles()) {}

SystemGroupMembers::SystemGroupMembers(const AccountFiles& files)
    : files_(files), read_(new Databases(files)) {}

SystemGroupMembers::~SystemGroupMembers() = default;

GroupVerdict SystemGroupMembers::OtherMember(gid_t group, uid_t self) const {
  return read_->OtherMember(group, self);
}

void SystemGroupMembers::ReadShadowGroups() const { read_->ReadShadow(); }

void SystemGroupMembers::SayUnreadSources(void (*say)(const std::string& line)) const { read_->SetSay(say); }

const SystemGroupMembers& SystemGroupMembers::OfThisRun() {
  static const SystemGroupMembers* run = new SystemGroupMembers;
  return *run;
}

void KeepShadowGroups() { SystemGroupMembers::OfThisRun().ReadShadowGroups(); }

std::string ReadAccountEntries(AccountFile kind, const std::string& text, bool own) {
  std::string copy = text, entries;
  int error = 0;
  auto list = [](char** names) {
    std::string listed;
    for (char** name = names; name && *name; ++name)
      listed += (listed.empty() ? "" : ",") + std::string(*name);
    return listed;
  };
  // Names kept by AddNames, with commas.
  auto commas = [](const std::string& names) {
    std::string listed;
    EachName(names, [&](const std::string& name) {
      listed += (listed.empty() ? "" : ",") + name;
      return false;
    });
    return listed;
  };
  Listing listing = Listing::kWhole;
  switch (kind) {
    case AccountFile::kGroup:
      listing = ListText<struct group>(
          copy, fgetgrent_r,
          [&](const struct group& entry, const char* raw) {
            std::string members;
            if (raw) RawGroupLists(raw, members);
            entries += std::string(entry.gr_name) + ":" + std::to_string(entry.gr_gid) + ":" +
                       (raw ? commas(members) : list(entry.gr_mem)) + "\n";
            return false;
          },
          error, own, nullptr, own);
      break;
    case AccountFile::kUser:
      listing = ListText<struct passwd>(
          copy, fgetpwent_r,
          [&](const struct passwd& entry, const char*) {
            entries += std::string(entry.pw_name) + ":" + std::to_string(entry.pw_uid) + ":" +
                       std::to_string(entry.pw_gid) + "\n";
            return false;
          },
          error, own);
      break;
    case AccountFile::kShadowGroup:
      listing = ListText<struct sgrp>(
          copy, fgetsgent_r,
          [&](const struct sgrp& entry, const char* raw) {
            if (!raw) {
              entries +=
                  std::string(entry.sg_namp) + ":" + list(entry.sg_adm) + ":" + list(entry.sg_mem) + "\n";
              return false;
            }
            std::string members, administrators;
            RawShadowLists(raw, members, administrators);
            entries +=
                std::string(entry.sg_namp) + ":" + commas(administrators) + ":" + commas(members) + "\n";
            // The test that passes over an entry that lists no one.
            if (RawShadowListsName(raw) != (!members.empty() || !administrators.empty()))
              entries += "(the raw lists of '" + std::string(entry.sg_namp) + "' misjudged)\n";
            return false;
          },
          error, own, nullptr, own);
      break;
  }
  if (listing != Listing::kWhole) entries += std::string("(failed: ") + std::strerror(error) + ")\n";
  return entries;
}
