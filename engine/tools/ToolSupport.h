// Small helpers shared by the project's data tools.
#ifndef ENGINE_TOOLS_TOOLSUPPORT_H
#define ENGINE_TOOLS_TOOLSUPPORT_H

#include <string>

namespace toolsupport {

// The arguments "[-k PRIVATE] INPUT OUTPUT" of the builder tools.
struct InOutArgs {
  const char* key_path = nullptr;
  std::string input;
  std::string output;
};
// False (after printing `usage`) when the arguments do not fit.
bool ParseInOutArgs(int argc, char** argv, const char* usage, InOutArgs& args);

// Reads a whole file; false when it cannot be read.
bool ReadTextFile(const std::string& path, std::string& text);

}  // namespace toolsupport

#endif  // ENGINE_TOOLS_TOOLSUPPORT_H
