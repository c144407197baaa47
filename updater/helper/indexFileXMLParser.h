// The reader of index files: XML documents that list the files of an update
// source with their names, places, types, obligations and the data that
// proves them genuine (signature, MD5 digest, size, date), the conditions
// under which they apply, and the index's named settings.
//
// IndexFileXMLParser only reads and validates the XML; reading the file, its
// signature and the date checks belong to the caller. Every error ends the
// whole parse with false (the text is logged); entries appended before the
// error stay in the output list and the caller discards them.
//
// Names and paths of an entry must stay in their folders: a "Filename" that
// is not a plain name, a "RelativeSrvPath" with a ".." piece or a control
// character, and a "LocalPath" that lies outside the folder of
// "%UpdateRoot%" once expanded are malformed entries that fail the parse.
#ifndef UPDATER_HELPER_INDEXFILEXMLPARSER_H
#define UPDATER_HELPER_INDEXFILEXMLPARSER_H

#include <cstddef>
#include <vector>

#include "updater/helper/FileInfo.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/STRING.h"
#include "updater/helper/XmlElementWalk.h"

class Log;

// One named setting of an index, in document order.
struct UpdateSetting {
  STRING name;
  STRING type;
  STRING value;
};

// The pieces between commas, not trimmed: "" gives none, "a,,b" gives "a",
// "", "b", and a trailing comma adds nothing.
std::vector<STRING> SplitCommaList(const STRING& text);

class IndexFileXMLParser : public XmlElementWalk {
 public:
  // The list, the variables and the log (may be NULL) must outlive the
  // parser; a NULL variable map counts as an empty one.
  IndexFileXMLParser(std::vector<FileInfo>* files, const MapStringStringWrapper* variables, Log* log);

  STRING GetUpdateDate() const { return m_updateDate; }
  std::vector<UpdateSetting> GetUpdateSettings() const { return m_updateSettings; }

 protected:
  void OnStartElement(const STRING& name, const LAX::Attributes& attributes) override;
  void OnTooDeep() override;
  void OnXmlException(const std::string& text) override;
  void OnException(const std::string& text) override;
  bool IsStrict() const override { return true; }
  void OnReadError(int result) override;

 private:
  void OnUpdateFiles(const LAX::Attributes& attributes);
  void OnUpdateSettings(const LAX::Attributes& attributes);
  void OnFileDescription(const LAX::Attributes& attributes);
  // The entry that child elements refer to; NULL before the first one.
  FileInfo* CurrentFile();

  STRING m_updateDate;
  std::vector<FileInfo>* m_files;
  size_t m_currentFile;  // index into m_files, or kNoFile
  const MapStringStringWrapper* m_variables;
  std::vector<UpdateSetting> m_updateSettings;
  Log* m_log;
};

#endif  // UPDATER_HELPER_INDEXFILEXMLPARSER_H
