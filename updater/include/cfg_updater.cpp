/*
 * Gives the update core its host-side settings, above all the description of the primary index.
 * GetPrimaryIndex has ReadPrimaryIndex load, verify and parse the configuration file, tests the
 * resulting local path, and falls back to built-in values when either step fails; variables are
 * expanded last for both outcomes. The parser writes straight into the caller's FileInfo while it
 * walks the elements, so a failed read can leave that record half filled. The remaining code hands
 * out session identifiers, tells whether work is requested and builds trace texts.
 */
#include "updater/include/cfg_updater.h"

#include <stdexcept>

#include "updater/core/Log.h"
#include "updater/helper/SafePath.h"
#include "updater/helper/XmlDataFile.h"
#include "updater/helper/data_signature.h"
#include "updater/helper/local_file_common.h"

namespace {

const char kSource[] = "include/cfg_updater";

// Rejections inside the parser leave through this throw, so nothing after a failed test runs for
// that element.
[[noreturn]] void Refuse(const std::string& text) { throw std::invalid_argument(text); }

// The built-in primary index description.
void SetDefaultPrimaryIndex(FileInfo& description) {
  // Sets all three texts, including the empty local path, because a rejected configuration file
  // may already have written some of them.
  description.m_name = STRING("master.xml");
  description.m_relativeUrl = STRING("index");
  description.m_localPath = STRING();
}

}  // namespace

const char kUpdaterConfigFileName[] = "updcfg.xml";

// A record nobody has filled requests neither an update nor a retranslation, since all the object
// flags start false; passive FTP is the one switch that starts on.
UpdaterSettingsData::UpdaterSettingsData()
    : m_proxyPort(0),
      m_proxyAutoDetect(false),
      m_retranslationRequested(false),
      m_componentsWhiteList(false),
      m_applicationsWhiteList(false),
      m_useRetranslationLists(false),
      m_passiveFtp(true),
      m_timeout(0) {}

// The identifiers stay 0 until NextSessionIdentifiers loads the stored ones; the application
// identifier is not loaded by this class.
ProductConfiguration::ProductConfiguration(Updater* owner, Log* log)
    : m_owner(owner), m_applicationId(0), m_installationId(0), m_sessionId(0), m_log(log) {}

// Hands out the stored session number and stores its successor: with 5 in storage the caller gets
// 5 and 6 is saved. The load comes first so that the count continues from storage and not from the
// members, and m_sessionId ends one ahead of the number handed out.
void ProductConfiguration::NextSessionIdentifiers(int& installation, int& session) {
  LoadSessionIdentifiers(&m_installationId, &m_sessionId);
  installation = m_installationId;
  session = m_sessionId;
  ++m_sessionId;
  SaveSessionIdentifiers(m_installationId, m_sessionId);
}

bool ProductConfiguration::WriteUpdateSettings(const UpdateSetting& /*setting*/, bool /*retranslation*/) {
  TraceWrite(m_log, kSource,
             "Write 'UpdateSettings' variable to settings storage is not implemented in this product");
  return false;
}

UpdaterSettings::UpdaterSettings(Log* log) : m_configuredSources(log), m_log(log) {}

// `folder` must end with a separator, because the file name is appended to it directly.
FileInfo UpdaterSettings::GetPrimaryIndex(const MapStringStringWrapper& variables, const STRING& folder) {
  FileInfo description(STRING(), STRING(), kUpdateTypeIndex, true);
  description.m_relativeUrl = STRING();
  bool read = ReadPrimaryIndex(description, folder + kUpdaterConfigFileName);
  if (read && description.m_localPath != "") {
    // The test works on an expanded copy, as the text in the file may begin with a variable. With
    // "%UpdateRoot%" standing for "/srv/upd", a path that expands to "/srv/upd/idx" passes and
    // "/etc" does not. An empty local path skips the test.
    STRING local(description.m_localPath);
    ExpandPath(local, variables);
    STRING root("%UpdateRoot%");
    ExpandPath(root, variables);
    if (!IsInsideFolder(local.GetString(), root.GetString())) {
      TraceWrite(m_log, kSource, "Primary index local path '%s' lies outside '%s'",
                 PrintableText(local.GetString()).c_str(), root.GetString().c_str());
      read = false;
    }
  }
  // Reached both when the file could not be used and when its local path was refused; in either
  // case the whole description is replaced, never just the offending field.
  if (!read) {
    TraceWrite(
        m_log, kSource,
        "Failed to get primary index 'version 1' from updater configuration file, default value is used");
    SetDefaultPrimaryIndex(description);
  }
  // Expansion waits until the source of the description is settled, so read and built-in values
  // take the same route and no text is expanded twice.
  ExpandPath(description.m_relativeUrl, variables);
  ExpandPath(description.m_localPath, variables);
  TraceWrite(m_log, kSource, "Using hardcoded primary index 'version 1': %s", description.ToString().c_str());
  return description;
}

// The checks run from cheap to costly, and each failure leaves its own trace line. After false the
// caller must not use `description`, because parsing may have changed it before failing.
bool UpdaterSettings::ReadPrimaryIndex(FileInfo& description, const STRING& path) {
  const std::string name = path.GetString();
  std::vector<unsigned char> content;
  if (!ReadXmlDataFile(path, content, m_log, kSource)) {
    TraceWrite(m_log, kSource, "Failed to read XML configuration file '%s'", PrintableText(name).c_str());
    return false;
  }
  // Besides giving a clear message, this guards the access to content[0] below, which needs at
  // least one byte.
  if (content.empty()) {
    TraceWrite(m_log, kSource, "XML configuration file '%s' is corrupted, file size is %d",
               PrintableText(name).c_str(), 0);
    return false;
  }
  // Any result other than kSignVerified rejects the file, and this happens before the parser can
  // touch the description.
  if (CheckDataFileSignature(name.c_str()) != kSignVerified) {
    TraceWrite(m_log, kSource, "XML configuration file has wrong signature '%s'",
               PrintableText(name).c_str());
    return false;
  }
  // The reader sees the bytes before the signature records too; they are
  // text after the root element and are skipped.
  LAX::XmlReader reader(reinterpret_cast<const char*>(&content[0]), content.size());
  UpdaterConfigXMLParser parser(&description, m_log);
  if (!parser.Parse(reader, 0)) return false;
  // A file without a description element would leave the name empty.
  if (description.m_name == "") {
    TraceWrite(m_log, kSource, "XML configuration file '%s' names no primary index",
               PrintableText(name).c_str());
    return false;
  }
  return true;
}

// This handler and the two after it only trace; they leave the description as it stands.
void UpdaterConfigXMLParser::OnTooDeep() {
  TraceWrite(m_log, kSource, "Configuration XML file parse error: recursive guard check failed");
}

void UpdaterConfigXMLParser::OnXmlException(const std::string& text) {
  TraceWrite(m_log, kSource, "Configuration XML file parse exception: '%s'", text.c_str());
}

void UpdaterConfigXMLParser::OnException(const std::string& text) {
  TraceWrite(m_log, kSource, "Configuration file parse exception: '%s'", text.c_str());
}

void UpdaterConfigXMLParser::OnStartElement(const STRING& name, const LAX::Attributes& attributes) {
  if (m_skipDepth == 0) {
    // Returning without raising the skip depth keeps the children of this section eligible for the
    // name tests.
    if (name == "UpdaterSettingsSection") return;
    if (name == "UpdateFileDescription") {
      // The parent is NULL for an element with nothing around it, so a description used as the
      // root element is refused like one in a wrong section.
      const STRING* parent = EnclosingName();
      if (!parent || *parent != "UpdaterSettingsSection")
        Refuse("Invalid parent section for " + name.GetString());
      ParseUpdateFileDescription(name, attributes);
      return;
    }
  }
  // Marks an ignored element. While the depth is not 0 the name tests above are bypassed and
  // nested elements are counted too, so a description inside an unknown element is ignored, not
  // refused.
  ++m_skipDepth;
}

void UpdaterConfigXMLParser::ParseUpdateFileDescription(const STRING& name,
                                                        const LAX::Attributes& attributes) {
  if (attributes.empty()) {
    TraceWrite(m_log, kSource,
               "Parsing primary index error: empty root update description file information section");
    Refuse("Empty root update description file information section");
  }
  if (name != "UpdateFileDescription")
    Refuse("Unexpected tag '" + name.GetString() + "' while parsing primary index");
  // Attributes may come in any order, and unknown names are passed over.
  for (const auto& attribute : attributes) {
    const std::string& value = attribute.second;
    if (attribute.first == "Filename") {
      m_description->m_name = STRING(value);
    } else if (attribute.first == "RelativeSrvPath") {
      if (HasParentPiece(value) || HasControlCharacter(value)) {
        Refuse("Primary index XML parse error: invalid relative server path '" + value + "'");
      }
      m_description->m_relativeUrl = STRING(value);
    } else if (attribute.first == "LocalPath") {
      // Stored as written, since it may hold variables; GetPrimaryIndex tests it once they are
      // expanded.
      m_description->m_localPath = STRING(value);
    }
  }
  // Checked after the loop so that a missing Filename attribute is caught as well as an empty one.
  // The name must be a bare file name; folders belong in the two path attributes.
  const std::string file = m_description->m_name.GetString();
  if (file.empty()) Refuse("Primary index XML parse error: file name is not specified");
  if (!IsPlainFileName(file)) Refuse("Primary index XML parse error: invalid file name '" + file + "'");
}

bool IsUpdateRequested(const UpdaterSettingsData& settings) {
  const UpdateObjects& objects = settings.m_updateObjects;
  return objects.bases || objects.urgentPatches || objects.patches;
}

// Needs the master switch and at least one object; object flags alone request nothing.
bool IsRetranslationRequested(const UpdaterSettingsData& settings) {
  const UpdateObjects& objects = settings.m_retranslationObjects;
  return settings.m_retranslationRequested && (objects.bases || objects.urgentPatches || objects.patches);
}

// The prefix, empty for NULL, is repeated on each of the three lines, and the last line also ends
// with a line break.
std::string ProductIdentifiersText(const ProductConfiguration& configuration, const char* prefix) {
  const std::string lead = prefix ? prefix : "";
  return lead + "application: " + std::to_string(configuration.m_applicationId) + "\n" + lead +
         "installation identifier: " + std::to_string(configuration.m_installationId) + "\n" + lead +
         "session identifier: " + std::to_string(configuration.m_sessionId) + "\n";
}

// Full patches take precedence over urgent ones: with bases and both patch flags set the text is
// "update bases enabled, update patches enabled".
std::string UpdateObjectsText(const UpdateObjects& objects) {
  if (!objects.bases && !objects.urgentPatches && !objects.patches) return "no object to update";
  std::string text;
  if (objects.bases) text = "update bases enabled";
  if (objects.patches) {
    text += ", update patches enabled";
  } else if (objects.urgentPatches) {
    text += ", update only urgent patches";
  }
  return text;
}

// Two lines, each led by the prefix; unlike the identifiers text, the last one has no line break.
std::string RetranslationListsText(const UpdaterSettingsData& settings, const char* prefix) {
  const std::string lead = prefix ? prefix : "";
  return lead + "component " + (settings.m_componentsWhiteList ? "while " : "black ") +
         "list: " + settings.m_retranslationComponents.ToString() + "\n" + lead + "application " +
         (settings.m_applicationsWhiteList ? "while " : "black ") +
         "list: " + settings.m_retranslationApplications.ToString();
}
