/*
 * Lends out the exception's own text, valid while the exception lives.
 */
#include "icapserver/server/Error.h"

namespace IcapServer {

Error::~Error() {}

const char* Error::what() const noexcept { return text.c_str(); }

}  // namespace IcapServer
