/*
 * Turns the start events of an index XML document into a list of file entries, a list of settings
 * and an update date. OnStartElement dispatches on the element name: a file description is
 * validated and appended to the caller's list, and the condition elements that follow add to the
 * entry appended last. The order of elements therefore matters, since a condition before the first
 * file description has no entry to go to and is dropped. Malformed values leave through an
 * exception raised by Refuse, so an entry reaches the list after its own attributes have passed
 * their checks.
 */
#include "updater/helper/indexFileXMLParser.h"

#include <stdexcept>
#include <string>

#include "updater/core/Log.h"
#include "updater/helper/Base64.h"
#include "updater/helper/SafePath.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/updaterStaff.h"

namespace {

const char kSource[] = "helper/indexFileXMLParser";
const size_t kNoFile = static_cast<size_t>(-1);
// Begins with the quote that closes the offending value, so a message built with it must leave its
// own quote open just before the value.
const char kWhileParsing[] = "', while parsing XML index file";

// Being noreturn, it lets UpdateTypeOf end without a return statement after the last comparison.
[[noreturn]] void Refuse(const std::string& text) { throw std::invalid_argument(text); }

// The match is exact and case-sensitive: "desc" gives the index type, while "Base" or an empty
// value is refused.
int UpdateTypeOf(const std::string& value) {
  if (value == "code") return kUpdateTypeCode;
  if (value == "base") return kUpdateTypeBase;
  if (value == "patch") return kUpdateTypePatch;
  if (value == "desc") return kUpdateTypeIndex;
  Refuse("Invalid update type: '" + value + kWhileParsing);
}

}  // namespace

std::vector<STRING> SplitCommaList(const STRING& text) {
  std::vector<STRING> pieces;
  text.Split(pieces, ',');
  return pieces;
}

IndexFileXMLParser::IndexFileXMLParser(std::vector<FileInfo>* files, const MapStringStringWrapper* variables,
                                       Log* log)
    : m_files(files), m_currentFile(kNoFile), m_variables(variables), m_log(log) {}

// The entry is kept as an index and looked up each time because push_back may move the vector's
// elements, which would leave a stored pointer dangling. The returned pointer is likewise good
// only until the next append.
FileInfo* IndexFileXMLParser::CurrentFile() {
  if (m_currentFile == kNoFile || m_currentFile >= m_files->size()) return nullptr;
  return &(*m_files)[m_currentFile];
}

void IndexFileXMLParser::OnTooDeep() { TraceWrite(m_log, kSource, "Parse error: too deep XML structure"); }

// The text may quote values from the document, so it is passed as an argument and not as the
// format; a "%" in it is logged literally.
void IndexFileXMLParser::OnXmlException(const std::string& text) {
  TraceWrite(m_log, kSource, "Index file XML parse exception: '%s'", text.c_str());
}

void IndexFileXMLParser::OnException(const std::string& text) {
  TraceWrite(m_log, kSource, "Index file parse exception: '%s'", text.c_str());
}

void IndexFileXMLParser::OnReadError(int result) {
  TraceWrite(m_log, kSource, "XML parse error: '%d'", result);
}

void IndexFileXMLParser::OnStartElement(const STRING& name, const LAX::Attributes& attributes) {
  if (m_skipDepth == 0) {
    if (name == "UpdateFiles") return OnUpdateFiles(attributes);
    if (name == "UpdateSettings") return OnUpdateSettings(attributes);
    if (name == "FileDescription") return OnFileDescription(attributes);
    FileInfo* file = CurrentFile();
    if (name == "FromAppVersion") {
      if (file) file->m_fromAppVersions.push_back(FindAttribute(attributes, "Version", ""));
      return;
    }
    if (name == "FromCompVersion") {
      if (file) file->m_fromCompVersions.push_back(FindAttribute(attributes, "Version", ""));
      return;
    }
    if (name == "LocLang") {
      if (file) file->m_languages.push_back(FindAttribute(attributes, "Lang", ""));
      return;
    }
    // Belongs to the operating system added last to the current entry; with no "OS" element before
    // it, the version is ignored.
    if (name == "Version") {
      if (file && !file->m_os.empty()) {
        for (const auto& attribute : attributes) {
          if (attribute.first == "value") file->m_os.back().m_versions.push_back(STRING(attribute.second));
        }
      }
      return;
    }
    if (name == "OS") {
      if (file) {
        FileInfo::OSEntry entry;
        entry.m_name = FindAttribute(attributes, "Name", "");
        file->m_os.push_back(entry);
      }
      return;
    }
  }
  // Reached for an unknown name, and for every name while m_skipDepth is not 0. In <X><OS/></X>
  // the X raises it to 1 and the OS to 2, so a known element inside an unknown one changes no
  // entry.
  ++m_skipDepth;
}

void IndexFileXMLParser::OnUpdateFiles(const LAX::Attributes& attributes) {
  m_updateDate = CheckDateText(FindAttribute(attributes, "UpdateDate", ""));
}

void IndexFileXMLParser::OnUpdateSettings(const LAX::Attributes& attributes) {
  UpdateSetting setting;
  for (const auto& attribute : attributes) {
    if (attribute.first == "Name") {
      setting.name = STRING(attribute.second);
    } else if (attribute.first == "Type") {
      setting.type = STRING(attribute.second);
    } else if (attribute.first == "Value") {
      setting.value = STRING(attribute.second);
    }
  }
  if (setting.name == "") {
    Refuse("'UpdateSettings' variable name is not specified: '" + setting.name.GetString() + kWhileParsing);
  }
  if (setting.value == "") {
    Refuse("'UpdateSettings' value is not specified: '" + setting.name.GetString() + kWhileParsing);
  }
  m_updateSettings.push_back(setting);
}

void IndexFileXMLParser::OnFileDescription(const LAX::Attributes& attributes) {
  static const MapStringStringWrapper kNoVariables;
  const MapStringStringWrapper& variables = m_variables ? *m_variables : kNoVariables;
  // The unknown type marks that "UpdateType" has not been seen; it is replaced by the default
  // after the loop.
  FileInfo entry(STRING(), STRING("/"), kUpdateTypeUnknown, false);
  for (const auto& attribute : attributes) {
    const std::string& key = attribute.first;
    const std::string& value = attribute.second;
    if (key == "ApplicationID") {
      entry.m_application = STRING(value);
    } else if (key == "ComponentID") {
      entry.m_components = SplitCommaList(STRING(value));
    } else if (key == "UpdateType") {
      entry.m_type = UpdateTypeOf(value);
    } else if (key == "UpdateObligation") {
      if (value == "mandatory") {
        entry.m_mandatory = true;
      } else if (value == "optional") {
        entry.m_mandatory = false;
      } else {
        Refuse("Wrong obligation value: '" + value + kWhileParsing);
      }
    } else if (key == "Filename") {
      entry.m_name = STRING(value);
    } else if (key == "RelativeSrvPath") {
      // Must run on the raw value: ExpandPath resolves "..", so "a/../b" would already read "b/"
      // and the parent piece would go unnoticed.
      if (HasParentPiece(value) || HasControlCharacter(value)) {
        Refuse("Invalid relative server path '" + value + kWhileParsing);
      }
      entry.m_relativeUrl = STRING(value);
      // Expanded with an empty map, so local folder values do not enter the server path: "a/%X%/b"
      // becomes "a/b/".
      ExpandPath(entry.m_relativeUrl, MapStringStringWrapper());
    } else if (key == "LocalPath") {
      // An empty text must stop here, because after the loop an empty m_originalPath means that
      // the attribute was absent.
      if (value.empty()) Refuse("Empty Local Path while parsing XML index file");
      // The original keeps its variables while the local path is expanded: with %UpdateRoot% as
      // "/var/upd", "%UpdateRoot%\bases" becomes "/var/upd/bases/".
      entry.m_originalPath = STRING(value);
      entry.m_localPath = STRING(value);
      ExpandPath(entry.m_localPath, variables);
    } else if (key == "FileSign") {
      entry.m_signature = STRING(value);
    } else if (key == "MD5") {
      entry.m_md5 = Base64Decode(value.c_str());
    } else if (key == "FileSize") {
      int size = -1;
      // An unreadable number becomes -1, which the size check below refuses for non-index files.
      if (!StringToInteger(STRING(value), size)) size = -1;
      entry.m_size = size;
    } else if (key == "FileDate") {
      entry.m_date = CheckDateText(STRING(value));
    } else if (key == "Comment") {
      entry.m_comment = STRING(value);
    } else if (key == "ToAppVersion") {
      entry.m_toAppVersion = STRING(value);
    } else if (key == "ToCompVersion") {
      entry.m_toCompVersion = STRING(value);
    } else if (key == "LocalizationSet6") {
      entry.m_localizationSet = STRING(value);
    } else if (key == "LocalizationSetHD") {
      entry.m_localizationSetHD = STRING(value);
    }
  }
  // Must come before the consistency checks, which depend on the type: an entry without a type is
  // held to the rules for non-index files.
  if (entry.m_type == kUpdateTypeUnknown) {
    TraceWrite(
        m_log, kSource,
        "\tUpdate type is not specified while parsing XML file section - using 'base' type by default");
    entry.m_type = kUpdateTypeBase;
  }
  if (entry.m_originalPath == "") {
    entry.m_localPath = STRING("%UpdateRoot%");
    entry.m_originalPath = STRING("%UpdateRoot%");
    ExpandPath(entry.m_localPath, variables);
    // The name has not been validated yet at this point, so it goes to the log through
    // PrintableText.
    TraceWrite(m_log, kSource, "\tFilling file entry '%s' with default local path '%s'",
               PrintableText(entry.m_name.GetString()).c_str(), entry.m_localPath.GetString().c_str());
  }
  const std::string name = entry.m_name.GetString();
  if (name.empty()) Refuse("File name is not specified while parsing XML file section");
  if (!IsPlainFileName(name)) Refuse("Invalid file name '" + name + kWhileParsing);
  // The root passes through the same expansion as the local path, so both have "/" separators, a
  // closing "/" and resolved ".." pieces before they are compared. With the root "/var/upd",
  // "%UpdateRoot%/../etc" has become "/var/etc/" and is refused.
  STRING root("%UpdateRoot%");
  ExpandPath(root, variables);
  if (!IsInsideFolder(entry.m_localPath.GetString(), root.GetString())) {
    Refuse("Local path '" + entry.m_localPath.GetString() + "' of file '" + name + "' lies outside '" +
           root.GetString() + kWhileParsing);
  }
  // An index file may rely on its date in place of a signature and needs no size; other files need
  // a signature or MD5 and a size of 0 or more.
  if (entry.m_type == kUpdateTypeIndex) {
    if (entry.m_signature == "" && entry.m_date == "") {
      Refuse(
          "Error while parsing XML file section: index file must contain either signature or date for "
          "consistency check");
    }
  } else {
    if (entry.m_signature == "" && entry.m_md5.empty()) {
      Refuse(
          "Error while parsing XML file section: non-index file must contain either signature or md5 for "
          "consistency check");
    }
    if (entry.m_size < 0) {
      Refuse("Error while parsing XML file section: non-index file must contain size for consistency check");
    }
  }
  // Appending comes last, so a refused section leaves neither a partial entry nor a changed
  // current index.
  m_files->push_back(entry);
  m_currentFile = m_files->size() - 1;
}
