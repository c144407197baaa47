// NameServiceConfig: what the name service's configuration file (the text
// of /etc/nsswitch.conf) says of the sources of a database, read as the
// name service reads it. Pure: every call takes the text.
//
// Public header of the updater's helper library.
#ifndef UPDATER_HELPER_NAMESERVICECONFIG_H
#define UPDATER_HELPER_NAMESERVICECONFIG_H

#include <string>
#include <vector>

// Whether the name service, configured by `configuration` (the text of
// its configuration file), looks a group up by id in the group file first
// and answers with the file's entry where it has one: every group line
// (its name in any case) names "files" as its first source, with no
// action after it (one that goes on after a success, or merges the next
// source's entry, makes the answer another's). Without a group line, or
// with one the name service cannot read: false (not known).
bool GroupFileAnswersFirst(const std::string& configuration);

// Whether the name service, configured by `configuration` (the text of
// its configuration file), lists the entries of `database` ("passwd",
// "group") from the files alone: every line of the database (its name in
// any case) names "files" first, and every other source it names is one
// that `loads` says the name service cannot load (a source that is not
// there answers nothing, whatever the actions around it). Without a line
// of the database: false (not known).
bool NameServiceListsOnlyTheFiles(const std::string& configuration, const std::string& database,
                                  bool (*loads)(const std::string& source));

// The sources that the name service, configured by `configuration` (the
// text of its configuration file), names for `database` and that `loads`
// says it cannot load, each once, in their order: it reads nothing from
// them.
std::vector<std::string> NameServiceSourcesNotLoaded(const std::string& configuration,
                                                     const std::string& database,
                                                     bool (*loads)(const std::string& source));

#endif  // UPDATER_HELPER_NAMESERVICECONFIG_H
