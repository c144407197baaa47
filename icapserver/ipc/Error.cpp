/*
 * Builds and hands out failure texts.
 */
#include "icapserver/ipc/Error.h"

#include <cerrno>
#include <cstring>

namespace Ipc {

// The pointer dies with this Error.
const char* Error::what() const noexcept { return message_.c_str(); }

Error SystemError(const std::string& prefix) { return Error(prefix + std::strerror(errno)); }

}  // namespace Ipc
