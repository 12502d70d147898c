#pragma once

#include "registry/format_registration.h"

#include "itkImageIOBase.h"

#include <string>
#include <vector>

// The class names of the library's handlers that the registration table
// registers, in its order, as its entries make them.
inline std::vector<std::string> tableHandlers() {
  std::vector<std::string> names;
  for (const lamello::FormatRegistration* entry = lamello::formatRegistrationTable;
       entry->registerHandler != nullptr; ++entry) {
    // lamello's own writers are not the library's.
    if (entry->registered != nullptr) {
      names.emplace_back(entry->create()->GetNameOfClass());
    }
  }
  return names;
}
