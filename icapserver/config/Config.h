// MoxConfig::Config: the scanning server's configuration.
//
// Construct with (CONFIG_INI, path of the configuration file, true), call
// Load once, then read the records below directly; nothing changes them
// afterwards. Load refuses a file that misses a mandatory key or holds a key
// that its section does not list, and stops at the first value that cannot
// be converted, all as `MoxConfig::ConfigError` (see ConfigError.h).
//
// Five sections are per group: the file may hold [section:group] headers
// (also [section:group:sub]); their lists hold one record per group, the
// section itself first (group ""), then the groups in byte order of their
// names, each nested group right after the group that encloses it. A group
// reads the section's value for every key it does not set itself. Sections
// that no schema names (the updater's "updater." sections) are ignored.
//
// Addresses are IPv4, port and address in network byte order. User and group
// ids of 0 mean "not configured" (also the superuser's ids).
//
// Public header of the configuration component; the server's
// `IcapServer::IcapConfig_I` derives from this class.
#ifndef ICAPSERVER_CONFIG_CONFIG_H
#define ICAPSERVER_CONFIG_CONFIG_H

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "icapserver/config/ConfigLoader.h"
#include "icapserver/config/ConfigParams.h"

namespace MoxConfig {

class Config : public ConfigLoader {
 public:
  // Codes of the enumerations.
  enum Action : int32_t { ACTION_DENY = 0, ACTION_SKIP = 1 };
  enum AnswerMode : int32_t { ANSWER_COMPLETE = 0, ANSWER_PARTIAL = 1 };
  enum BasesSet : int32_t { BASES_STANDARD = 0, BASES_EXTENDED = 1 };

  struct section_icapserver_engine_options_s {
    std::string group;
    bool scanpacked = true;
    bool scanarchives = true;
    bool scanmailbases = true;
    bool scanmailplain = true;
    bool useheuristic = true;
    bool cure = false;
    int32_t useavbasesset = BASES_STANDARD;
    uint32_t maxscantime = 300;  // seconds
  };
  struct section_icapserver_groups_s {
    std::string group;
    uint32_t priority = 0;
    std::vector<std::string> clientip;
    std::vector<std::string> url;
  };
  struct section_icapserver_actions_s {
    std::string group;
    int32_t infectedaction = ACTION_DENY;
    int32_t suspiciousaction = ACTION_DENY;
    int32_t warningaction = ACTION_DENY;
    int32_t erroraction = ACTION_SKIP;
    int32_t protectedaction = ACTION_SKIP;
    int32_t corruptedaction = ACTION_SKIP;
    int32_t curedaction = ACTION_SKIP;
    int32_t baseserroraction = ACTION_DENY;
  };
  struct section_icapserver_notify_s {
    std::string group;
    std::string notifytemplatedir;
    std::string notifyscript;
  };
  struct section_icapserver_filter_s {
    std::string group;
    std::vector<std::string> excludemimetype;
    std::vector<std::string> excludeurl;
    uint32_t maxreqlength = 0;
  };
  struct section_path_s {
    std::string basespath;
    std::string temppath;
  };
  struct section_options_s {
    int32_t user = 0;
    int32_t group = 0;
  };
  struct section_locale_s {
    std::string dateformat;
    std::string timeformat;
  };
  struct section_icapserver_network_s {
    std::vector<sockaddr_in> listenaddress;
    int32_t timeout = 0;
  };
  struct section_icapserver_process_s {
    uint32_t maxchildren = 0;
    uint32_t idlechildren = 0;
    uint32_t maxreqsperchild = 0;
    int32_t maxenginesperchild = 0;
  };
  struct section_icapserver_protocol_s {
    int32_t answermode = ANSWER_PARTIAL;
    int32_t maxsenddelaytime = 0;
    int32_t previewsize = 0;
    int32_t maxconnections = 0;
    bool allow204 = true;
  };
  struct section_icapserver_path_s {
    std::string pidfile;
    std::string corepath;
  };
  struct section_icapserver_statistics_s {
    std::string counterstatisticsfile;
    std::string avstatisticsfile;
    sockaddr_in avstatisticsaddress{};
  };
  struct section_icapserver_report_s {
    std::string reportfilename;
    bool buffered = false;
    int32_t reportlevel = 0;
    bool showok = true;
    bool append = true;
  };

  Config(ConfigTypes type, const char* path, bool validate);
  Config(ConfigTypes type, const std::vector<std::string>& paths, bool validate);
  Config(ConfigTypes type, const char* text1, const char* text2, const char* text3, const char* text4,
         bool validate);
  ~Config() override;

  void Load();

  std::vector<section_icapserver_engine_options_s> icapserver_engine_options;
  std::vector<section_icapserver_groups_s> icapserver_groups;
  std::vector<section_icapserver_actions_s> icapserver_actions;
  std::vector<section_icapserver_notify_s> icapserver_notify;
  std::vector<section_icapserver_filter_s> icapserver_filter;
  section_path_s path;
  section_options_s options;
  section_locale_s locale;
  section_icapserver_network_s icapserver_network;
  section_icapserver_process_s icapserver_process;
  section_icapserver_protocol_s icapserver_protocol;
  section_icapserver_path_s icapserver_path;
  section_icapserver_statistics_s icapserver_statistics;
  section_icapserver_report_s icapserver_report;

 private:
  void BuildEnums();
  void BuildSchema();
  void ReadValues();

  EnumTable actions_enum_;
  EnumTable answermode_enum_;
  EnumTable basesset_enum_;
};

}  // namespace MoxConfig

#endif  // ICAPSERVER_CONFIG_CONFIG_H
