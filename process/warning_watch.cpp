#include "process/warning_watch.h"

namespace lamello {

WarningWatch& gdcmWarningWatch() {
  thread_local WarningWatch watch;
  return watch;
}

} // namespace lamello
