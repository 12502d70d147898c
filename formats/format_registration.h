#pragma once

namespace lamello {

using RegistrationRoutine = void (*)();

// The handlers that read slices and write volumes, in lookup order; ends with
// an empty entry.
extern const RegistrationRoutine formatRegistrationTable[];

// Runs every routine of the table; a routine that already ran does nothing.
void registerFormats();

} // namespace lamello
