// Texts of the configuration trace of an update: the updater settings, the
// product configuration and one update settings variable of an index. Each
// function builds a new text and changes nothing; the prefix starts each
// line of the texts that take one. The proxy password is never written.
#ifndef UPDATER_CORE_CONFIGURATIONTEXTS_H
#define UPDATER_CORE_CONFIGURATIONTEXTS_H

#include <string>

#include "updater/helper/STRING.h"
#include "updater/helper/indexFileXMLParser.h"
#include "updater/include/cfg_updater.h"

std::string UpdaterSettingsText(const UpdaterSettingsData& data, const char* prefix);
std::string ProductConfigurationText(const ProductConfigurationData& data, const char* prefix);
// "OS <name> <version>"
std::string OsText(const STRING& name, const STRING& version);
// "'<identifier>':<version>"
std::string ComponentFilterEntryText(const STRING& identifier, const STRING& version);
// "name '<name>', type '<type>', value '<value>'"
std::string UpdateVariableText(const UpdateSetting& setting);

#endif  // UPDATER_CORE_CONFIGURATIONTEXTS_H
