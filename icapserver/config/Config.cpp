/*
 * Loads the scanning server's settings from the configuration storage into the public records of
 * Config. Load opens the storage through the base class, fills the word tables and the schema, has
 * the tree checked, converts the keys to fields, and closes the storage on success and failure
 * alike. Sections that exist once are read through a single ParamsIter, while per-group sections
 * go through ReadGroups, which builds one record per group. A new key has to be added to both
 * BuildSchema and ReadValues.
 */
#include "icapserver/config/Config.h"

namespace MoxConfig {

namespace {

// Reads a list key with index 0, 1, 2, ... until the getter reports the end
// of the list (code 4); any other error propagates.
template <class T, class Getter>
void ReadList(std::vector<T>& out, Getter get) {
  // The loop has no bound of its own, so the getter must throw INDEX_PAST_END at some index, even
  // when it is given a default for an absent key. With two values stored, get(0) and get(1) are
  // appended and get(2) throws, leaving two entries.
  for (int index = 0;; ++index) {
    try {
      out.push_back(get(index));
    } catch (const ConfigError& e) {
      // Rethrown so that a value that cannot be converted ends the load instead of passing for a
      // shorter list.
      if (e.code != ConfigError::INDEX_PAST_END) throw;
      return;
    }
  }
}

// Reads one record per group of `section` (the section itself first) with
// `read` and appends each, its `group` set to the group's name.
template <class Record, class Reader>
void ReadGroups(ParamsIter section, std::vector<Record>& out, Reader read) {
  for (section.Begin(); !section.End(); section++) {
    // A new record for each group, since ReadList only appends: a shared one would carry the lists
    // of one group into the next.
    Record record;
    record.group = section.GetGroupName();
    read(section, record);
    // Appended after the reader has returned, so a getter that throws leaves no half-filled record
    // in the list.
    out.push_back(record);
  }
}

}  // namespace

Config::Config(ConfigTypes type, const char* path, bool validate) : ConfigLoader(type, path, validate) {}

Config::Config(ConfigTypes type, const std::vector<std::string>& paths, bool validate)
    : ConfigLoader(type, paths, validate) {}

Config::Config(ConfigTypes type, const char* text1, const char* text2, const char* text3, const char* text4,
               bool validate)
    : ConfigLoader(type, text1, text2, text3, text4, validate) {}

Config::~Config() = default;

void Config::Load() {
  try {
    // The order matters: ValidateTree works from the schema, and ReadValues passes the enumeration
    // tables to GetEnum. ReadValues writes straight into the public records, so after an exception
    // they may hold a mix of loaded and initial values and should not be used.
    OpenStorage();
    BuildEnums();
    BuildSchema();
    ValidateTree();
    ReadValues();
  } catch (...) {
    CloseStorage();
    throw;
  }
  CloseStorage();
}

void Config::BuildEnums() {
  // These words are what the file may hold for an enumerated key. ReadValues names its defaults
  // with the same words, so renaming one here means changing the matching defaults too.
  actions_enum_ = {{"deny", ACTION_DENY}, {"skip", ACTION_SKIP}};
  answermode_enum_ = {{"complete", ANSWER_COMPLETE}, {"partial", ANSWER_PARTIAL}};
  basesset_enum_ = {{"standard", BASES_STANDARD}, {"extended", BASES_EXTENDED}};
}

void Config::BuildSchema() {
  // M marks a key whose absence validation refuses, O one that may be left out. The default that
  // ReadValues gives for an M key therefore matters mainly when the object was constructed with
  // validate off. A key read there but not listed here would be refused as unknown as soon as a
  // validated file sets it.
  const bool M = true;
  const bool O = false;
  schema["options"] = {{"user", M}, {"group", M}};
  schema["icapserver.actions"] = {{"corruptedaction", M}, {"infectedaction", M},  {"suspiciousaction", M},
                                  {"protectedaction", M}, {"erroraction", M},     {"warningaction", M},
                                  {"curedaction", M},     {"baseserroraction", M}};
  schema["locale"] = {{"dateformat", M}, {"timeformat", M}};
  schema["icapserver.groups"] = {{"url", M}, {"clientip", M}, {"priority", M}};
  schema["icapserver.path"] = {{"corepath", O}, {"pidfile", M}};
  schema["icapserver.process"] = {
      {"maxchildren", M}, {"maxreqsperchild", M}, {"maxenginesperchild", O}, {"idlechildren", M}};
  schema["icapserver.report"] = {
      {"buffered", O}, {"append", M}, {"showok", O}, {"reportlevel", M}, {"reportfilename", M}};
  schema["icapserver.engine.options"] = {{"maxscantime", O},   {"useavbasesset", O}, {"scanpacked", M},
                                         {"scanarchives", M},  {"scanmailbases", M}, {"cure", M},
                                         {"scanmailplain", M}, {"useheuristic", M}};
  schema["path"] = {{"temppath", M}, {"basespath", M}};
  schema["icapserver.filter"] = {{"excludeurl", O}, {"maxreqlength", O}, {"excludemimetype", O}};
  schema["icapserver.notify"] = {{"notifyscript", O}, {"notifytemplatedir", O}};
  schema["icapserver.statistics"] = {
      {"avstatisticsaddress", O}, {"counterstatisticsfile", O}, {"avstatisticsfile", O}};
  schema["icapserver.protocol"] = {
      {"allow204", M}, {"previewsize", M}, {"answermode", M}, {"maxconnections", M}, {"maxsenddelaytime", M}};
  schema["icapserver.network"] = {{"listenaddress", M}, {"timeout", M}};
}

void Config::ReadValues() {
  icapserver_network.listenaddress.clear();

  {
    ParamsIter s = GetSection("options");
    options.user = s.GetPWDuser("user", "qvuser");
    options.group = s.GetPWDgroup("group", "qvusers");
  }
  ReadGroups(GetSection("icapserver.actions"), icapserver_actions,
             [this](ParamsIter& s, section_icapserver_actions_s& r) {
               r.corruptedaction = s.GetEnum("corruptedaction", actions_enum_, "skip");
               r.infectedaction = s.GetEnum("infectedaction", actions_enum_, "deny");
               r.suspiciousaction = s.GetEnum("suspiciousaction", actions_enum_, "deny");
               r.protectedaction = s.GetEnum("protectedaction", actions_enum_, "skip");
               r.erroraction = s.GetEnum("erroraction", actions_enum_, "skip");
               r.warningaction = s.GetEnum("warningaction", actions_enum_, "deny");
               r.curedaction = s.GetEnum("curedaction", actions_enum_, "skip");
               r.baseserroraction = s.GetEnum("baseserroraction", actions_enum_, "deny");
             });
  {
    ParamsIter s = GetSection("locale");
    locale.dateformat = s.GetString("dateformat", "%d-%m-%Y");
    locale.timeformat = s.GetString("timeformat", "%H:%M:%S");
  }
  ReadGroups(GetSection("icapserver.groups"), icapserver_groups,
             [](ParamsIter& s, section_icapserver_groups_s& r) {
               ReadList(r.url, [&s](int i) { return s.GetString("url", ".*", i); });
               ReadList(r.clientip, [&s](int i) { return s.GetString("clientip", ".*", i); });
               r.priority = static_cast<uint32_t>(s.GetNumber("priority", "0"));
             });
  {
    ParamsIter s = GetSection("icapserver.path");
    icapserver_path.corepath = s.GetString("corepath", "");
    icapserver_path.pidfile = s.GetString("pidfile", "/var/run/vantor/vantord.pid");
  }
  {
    // The defaults here differ from the struct's initial values: maxchildren is 0 before Load, but
    // 3 after it when the key is absent.
    ParamsIter s = GetSection("icapserver.process");
    icapserver_process.maxchildren = static_cast<uint32_t>(s.GetNumber("maxchildren", "3"));
    icapserver_process.maxreqsperchild = static_cast<uint32_t>(s.GetNumber("maxreqsperchild", "0"));
    // Read as a signed number to match its int32_t field, unlike the three unsigned limits around
    // it.
    icapserver_process.maxenginesperchild = s.GetInteger("maxenginesperchild", "10");
    icapserver_process.idlechildren = static_cast<uint32_t>(s.GetNumber("idlechildren", "1"));
  }
  {
    ParamsIter s = GetSection("icapserver.report");
    icapserver_report.buffered = s.GetBool("buffered", "false");
    icapserver_report.append = s.GetBool("append", "true");
    icapserver_report.showok = s.GetBool("showok", "true");
    icapserver_report.reportlevel = s.GetReportLevel("reportlevel", "4");
    icapserver_report.reportfilename = s.GetString("reportfilename", "/var/log/mox/5.5/vantor/vantord.log");
  }
  // Example: the section sets maxscantime=60 and its group "a" sets only cure=yes. The first
  // record has group "", 60 and cure false; the second has group "a", the inherited 60 and cure
  // true.
  ReadGroups(GetSection("icapserver.engine.options"), icapserver_engine_options,
             [this](ParamsIter& s, section_icapserver_engine_options_s& r) {
               r.maxscantime = static_cast<uint32_t>(s.GetNumber("maxscantime", "300"));
               r.useavbasesset = s.GetEnum("useavbasesset", basesset_enum_, "standard");
               r.scanpacked = s.GetBool("scanpacked", "yes");
               r.scanarchives = s.GetBool("scanarchives", "yes");
               r.scanmailbases = s.GetBool("scanmailbases", "yes");
               r.cure = s.GetBool("cure", "no");
               r.scanmailplain = s.GetBool("scanmailplain", "yes");
               r.useheuristic = s.GetBool("useheuristic", "yes");
             });
  {
    ParamsIter s = GetSection("path");
    path.temppath = s.GetString("temppath", "/tmp");
    path.basespath = s.GetString("basespath", "/var/db/mox/5.5/vantor/bases");
  }
  ReadGroups(GetSection("icapserver.filter"), icapserver_filter,
             [](ParamsIter& s, section_icapserver_filter_s& r) {
               ReadList(r.excludeurl, [&s](int i) { return s.GetString("excludeurl", "", i); });
               r.maxreqlength = static_cast<uint32_t>(s.GetNumber("maxreqlength", "0"));
               ReadList(r.excludemimetype, [&s](int i) { return s.GetString("excludemimetype", "", i); });
             });
  ReadGroups(
      GetSection("icapserver.notify"), icapserver_notify, [](ParamsIter& s, section_icapserver_notify_s& r) {
        r.notifyscript = s.GetString("notifyscript", "");
        r.notifytemplatedir = s.GetExistingDir("notifytemplatedir", "/opt/mox/5.5/vantor/share/notify");
      });
  {
    ParamsIter s = GetSection("icapserver.statistics");
    icapserver_statistics.avstatisticsaddress = s.GetIpPort("avstatisticsaddress", "");
    icapserver_statistics.counterstatisticsfile = s.GetString("counterstatisticsfile", "");
    icapserver_statistics.avstatisticsfile = s.GetString("avstatisticsfile", "");
  }
  {
    ParamsIter s = GetSection("icapserver.protocol");
    icapserver_protocol.allow204 = s.GetBool("allow204", "true");
    icapserver_protocol.previewsize = s.GetInteger("previewsize", "0");
    // An absent key gives "partial", which answermode_enum_ turns into ANSWER_PARTIAL (1), the
    // same value the field starts with.
    icapserver_protocol.answermode = s.GetEnum("answermode", answermode_enum_, "partial");
    icapserver_protocol.maxconnections = s.GetInteger("maxconnections", "5000");
    icapserver_protocol.maxsenddelaytime = s.GetInteger("maxsenddelaytime", "10");
  }
  {
    ParamsIter s = GetSection("icapserver.network");
    // Each listenaddress value becomes one sockaddr_in, so two values in the file give two entries
    // in file order. One that cannot be converted ends the load, and the addresses before it stay
    // in the list.
    ReadList(icapserver_network.listenaddress,
             [&s](int i) { return s.GetListenIpPort("listenaddress", "localhost:1344", i); });
    icapserver_network.timeout = s.GetInteger("timeout", "0");
  }
}

}  // namespace MoxConfig
