#pragma once

namespace lamello {

// Gives the calling thread a signal stack of its own, for the rest of its
// life, so that a stack overflow in a codec still reaches the crash
// backstops instead of faulting again on the full stack.
void useCrashStack();

} // namespace lamello
