// Reads arbitrary bytes as an index file and as a sites file; only crashes
// and sanitizer reports count. The bytes are copied into a buffer of their
// exact size so that any read past the end is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "updater/helper/FileInfo.h"
#include "updater/helper/LaxXmlReader.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/indexFileXMLParser.h"
#include "updater/helper/sitesFileXMLParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  static MapStringStringWrapper* variables = [] {
    MapStringStringWrapper* map = new MapStringStringWrapper;
    map->Add("%UpdateRoot%", "/opt/av/bases/");
    return map;
  }();
  std::vector<FileInfo> files;
  IndexFileXMLParser index(&files, variables, nullptr);
  LAX::XmlReader indexReader(exact.get(), size);
  if (index.Parse(indexReader, 0)) {
    for (const FileInfo& file : files) file.ToString();
  }
  SiteList sites;
  SitesFileXMLParser parser(&sites, size % 2 == 1, nullptr);
  LAX::XmlReader sitesReader(exact.get(), size);
  parser.Parse(sitesReader, 0);
  return 0;
}
