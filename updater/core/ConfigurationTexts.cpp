/*
 * Builds the configuration trace texts by concatenating the fields of the structures passed in,
 * keeping no state between calls. UpdaterSettingsText and ProductConfigurationText write several
 * lines; the other functions return short fragments, two of which ProductConfigurationText embeds.
 * Neither multi-line function adds a line end after its last line, so a caller that appends more
 * text has to supply one.
 */
#include "updater/core/ConfigurationTexts.h"

std::string UpdaterSettingsText(const UpdaterSettingsData& data, const char* prefix) {
  // A null prefix counts as an empty one, because a std::string must not be built from a null
  // pointer.
  const std::string p = prefix ? prefix : "";
  std::string text = p + "local region " + data.m_region.GetString() + "\n";
  text += p + "Update objects: " + UpdateObjectsText(data.m_updateObjects) + "\n";
  if (IsRetranslationRequested(data)) {
    text += p + "Retranslation objects: " + UpdateObjectsText(data.m_retranslationObjects) + "\n";
    text += p + "Retranslate only listed applications mode " +
            (data.m_useRetranslationLists ? "enabled" : "disabled") + "\n";
    // The filter list starts on a line of its own and is indented by two tabs, not by the prefix.
    text += p + "Retranslation filters: " + "\n" + RetranslationListsText(data, "\t\t") + "\n";
  } else {
    text += p + "Retranslation is not required" + "\n";
  }
  text += p + "Helmdesk transport is disabled" + "\n";
  text += p + "network timeout " + std::to_string(data.m_timeout) + "\n";
  text += p + "FTP works in " + (data.m_passiveFtp ? "passive mode " : "active mode") + "\n";
  text += p + "rollback folder " + data.m_rollbackFolder.GetString() + "\n";
  text += p + "retranslation folder " + data.m_retranslationFolder.GetString() + "\n";
  text += p + "temporary folder " + data.m_tempFolder.GetString() + "\n";
  if (data.m_proxyAutoDetect) text += p + "obtain proxy server settings automatically" + "\n";
  // Leaves the line open: the optional user name line brings its own leading line end.
  text += p + "proxy server address " + data.m_proxyHost.GetString() + ":" + std::to_string(data.m_proxyPort);
  if (data.m_proxyUser != "") {
    text += "\n" + p + "proxy user name for authorization: " + data.m_proxyUser.GetString();
  }
  return text;
}

std::string ProductConfigurationText(const ProductConfigurationData& data, const char* prefix) {
  const std::string p = prefix ? prefix : "";
  std::string text = p + "product folder: " + data.m_productFolder.GetString() + "\n";
  text += p + "root folder: " + data.m_rootFolder.GetString() + "\n";
  text += p + "language: " + data.m_language.GetString() + "\n";
  text += p + "OS: " + OsText(data.m_osName, data.m_osVersion) + "\n";
  text += p + "Update component filter: ";
  // Entries ("a", "1") and ("b", "2") give 'a':1, 'b':2; an empty filter leaves just the label.
  for (size_t i = 0; i < data.m_componentFilter.size(); ++i) {
    if (i > 0) text += ", ";
    text += ComponentFilterEntryText(data.m_componentFilter[i].first, data.m_componentFilter[i].second);
  }
  return text;
}

std::string OsText(const STRING& name, const STRING& version) {
  return "OS " + name.GetString() + " " + version.GetString();
}

std::string ComponentFilterEntryText(const STRING& identifier, const STRING& version) {
  return "'" + identifier.GetString() + "':" + version.GetString();
}

std::string UpdateVariableText(const UpdateSetting& setting) {
  return "name '" + setting.name.GetString() + "', type '" + setting.type.GetString() + "', value '" +
         setting.value.GetString() + "'";
}
