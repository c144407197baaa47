// mkupdsource: makes an update source from a folder of files.
//
//   mkupdsource [options] INPUT_FOLDER OUTPUT_FOLDER
//     --date "DDMMYYYY HHMM"    index and file date (default: now, UTC)
//     --site URL                a site of "sites.xml" and "updcfg.xml" (repeatable)
//     --local-path PATH         "LocalPath" of the listed files (default %UpdateRoot%)
//     --signer PROGRAM          signs each file: PROGRAM [ARGS] FILE appends records
//     --signer-arg ARG          a leading argument of the signer (repeatable)
//     --previous FOLDER         earlier versions of the files, oldest first (repeatable):
//                               difference files lead each of them to the current one
//     --bundle-differences      every difference file a bundle
//     --pack-indexes            the packed form of both indexes beside them
//     --corrupt-signature NAME  change a signed byte of NAME after signing
//     --corrupt-size NAME       the index states one byte more for NAME
//     --corrupt-md5 NAME        the index states a wrong digest for NAME
//     --corrupt-name NAME       the index names NAME "../NAME"
//     --corrupt-date            the secondary index is older than announced
//     --corrupt-difference NAME change a byte of every difference file of NAME
//     --corrupt-packed NAME     change a byte of the packed form of index NAME
// Exit status 0 on success, 1 on failure (with the reason), 2 for bad usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "updater/tools/UpdateSourceMaker.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: mkupdsource [--date TEXT] [--site URL]... [--local-path PATH] [--signer PROGRAM "
          "[--signer-arg ARG]...]\n"
          "                   [--previous FOLDER]... [--bundle-differences] [--pack-indexes]\n"
          "                   [--corrupt-signature|--corrupt-size|--corrupt-md5|--corrupt-name NAME]... "
          "[--corrupt-date]\n"
          "                   [--corrupt-difference|--corrupt-packed NAME]...\n"
          "                   INPUT_FOLDER OUTPUT_FOLDER\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  UpdateSourceOptions options;
  std::string signer;
  std::vector<std::string> signerArguments;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--corrupt-date") {
      options.corruptDate = true;
    } else if (option == "--bundle-differences") {
      options.bundleDifferences = true;
    } else if (option == "--pack-indexes") {
      options.packIndexes = true;
    } else if (option.compare(0, 2, "--") == 0) {
      if (!hasValue) return Usage();
      const std::string value = argv[++i];
      if (option == "--date") {
        options.date = value;
      } else if (option == "--site") {
        options.siteUrls.push_back(value);
      } else if (option == "--local-path") {
        options.localPath = value;
      } else if (option == "--signer") {
        signer = value;
      } else if (option == "--signer-arg") {
        signerArguments.push_back(value);
      } else if (option == "--corrupt-signature") {
        options.corruptSignature.insert(value);
      } else if (option == "--corrupt-size") {
        options.corruptSize.insert(value);
      } else if (option == "--corrupt-md5") {
        options.corruptMd5.insert(value);
      } else if (option == "--corrupt-name") {
        options.corruptName.insert(value);
      } else if (option == "--previous") {
        options.previousFolders.push_back(value);
      } else if (option == "--corrupt-difference") {
        options.corruptDifference.insert(value);
      } else if (option == "--corrupt-packed") {
        options.corruptPacked.insert(value);
      } else {
        return Usage();
      }
    } else {
      folders.push_back(option);
    }
  }
  if (folders.size() != 2) return Usage();
  if (!signer.empty()) {
    options.signer.push_back(signer);
    options.signer.insert(options.signer.end(), signerArguments.begin(), signerArguments.end());
  } else if (!signerArguments.empty()) {
    return Usage();
  }
  options.inputFolder = folders[0];
  options.outputFolder = folders[1];
  std::string error;
  if (!MakeUpdateSource(options, error)) {
    fprintf(stderr, "mkupdsource: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
