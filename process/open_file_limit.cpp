/*
 * Raises the soft limit on open descriptors to the hard limit, which needs no privilege.
 */
#include "process/open_file_limit.h"

#include <sys/resource.h>

namespace lamello {

void openAsManyFilesAsAllowed() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

} // namespace lamello
