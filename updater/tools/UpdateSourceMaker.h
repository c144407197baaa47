// Makes an update source from a folder of files, for tests and
// demonstrations: the files under "bases/", a primary index
// "index/master.xml" that names one secondary index "index/bases.xml",
// which lists every file with its MD5 digest, size and date, an "updcfg.xml"
// that names the primary index and the sites, and a "sites.xml" with the
// same sites (loopback URLs given by the caller).
//
// With a signer command every data file, both indexes, "updcfg.xml" and
// "sites.xml" are signed by running the command with the file's path as its
// last argument; the command appends the signature records to the file. The
// indexes then also carry the signature text of each file they list (the
// last record of the signed file). Without a signer the source is unsigned.
//
// Optionally the source also offers cheaper forms: packed indexes
// ("index/master.xml.qvz", "index/bases.xml.qvz") and difference files under
// "diffs/bases/" that lead installed earlier versions of a file, step by
// step, to the current one. Each difference file is named after the MD5 of
// the version it applies to and holds a "DIFF" record, or a "BDIF" bundle
// when several versions share a name (or when bundles are asked for).
//
// Corruption switches spoil chosen parts after everything has been built,
// so that each variant fails one check only.
#ifndef UPDATER_TOOLS_UPDATESOURCEMAKER_H
#define UPDATER_TOOLS_UPDATESOURCEMAKER_H

#include <set>
#include <string>
#include <vector>

struct UpdateSourceOptions {
  std::string inputFolder;   // regular files taken, in name order; no sub-folders
  std::string outputFolder;  // created when missing
  std::string date;          // index and file date, "DDMMYYYY HHMM"; empty: now (UTC)
  std::vector<std::string> siteUrls;
  std::string localPath = "%UpdateRoot%";  // "LocalPath" of every listed file
  std::string component;                   // "ComponentID" of every listed base file; empty: none
  std::vector<std::string> signer;         // program and leading arguments; empty: unsigned

  // Folders with earlier versions of the files as sources served them (for
  // instance the "bases" folder of an earlier source), oldest first. Each
  // version of a file gets one difference to the next version that differs
  // from it, the newest to the current file; a version met again keeps its
  // first step, so a list that returns to an earlier version makes the
  // differences run in a circle. A difference larger than the file it
  // rebuilds plus kDifferenceSizeMargin is not written.
  std::vector<std::string> previousFolders;
  bool bundleDifferences = false;  // every difference file a "BDIF" bundle
  bool packIndexes = false;        // the ".qvz" form of both indexes

  // Names of listed files (or "master.xml", "bases.xml", "updcfg.xml",
  // "sites.xml" for signature) whose part is spoiled:
  std::set<std::string> corruptSignature;  // a byte of the signed data changes after signing
  std::set<std::string> corruptSize;       // the index states one byte more
  std::set<std::string> corruptMd5;        // the index states the digest of other bytes
  std::set<std::string> corruptName;       // the index names the file "../<name>"
  bool corruptDate = false;                // "bases.xml" is one day older than "master.xml" says
  std::set<std::string> corruptDifference;  // a byte of every difference file of NAME changes
  std::set<std::string> corruptPacked;      // a packed byte of "master.xml" or "bases.xml" changes
};

// Names of the parts of a source.
extern const char kPrimaryIndexName[];    // "master.xml"
extern const char kSecondaryIndexName[];  // "bases.xml"
extern const char kIndexFolder[];         // "index"
extern const char kBasesFolder[];         // "bases"
extern const char kDifferenceFolder[];    // "diffs"

// Builds the source. False with a reason in `error` when a file cannot be
// read or written, a name is not a plain file name, or the signer fails.
bool MakeUpdateSource(const UpdateSourceOptions& options, std::string& error);

#endif  // UPDATER_TOOLS_UPDATESOURCEMAKER_H
