#include "process/crash_stack.h"

#include <csignal>
#include <memory>

namespace lamello {
namespace {

// The backstop formats a line and removes a folder; 64 KiB is ample.
constexpr std::size_t crashStackBytes = 64 * 1024;

struct CrashStack {
  std::unique_ptr<char[]> memory;
  ~CrashStack() {
    if (memory) {
      stack_t off = {};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
  }
};

thread_local CrashStack crashStack;

} // namespace

void useCrashStack() {
  if (crashStack.memory) {
    return;
  }
  crashStack.memory = std::make_unique<char[]>(crashStackBytes);
  stack_t stack = {};
  stack.ss_sp = crashStack.memory.get();
  stack.ss_size = crashStackBytes;
  ::sigaltstack(&stack, nullptr);
}

} // namespace lamello
