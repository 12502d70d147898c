#pragma once

#include "itkImageIOBase.h"

#include <string>

namespace lamello {

// The handler the library's lookup picks to read `fileName`, or null where
// none takes it. The library makes every registered handler and asks each
// in turn; where the registered handlers are those of the table, in its
// order, this one makes and asks only those that may take the file: a
// handler that decides by name is not asked of a name it cannot take, nor a
// handler of a file whose first bytes it refuses.
itk::ImageIOBase::Pointer handlerForReading(const std::string& fileName);

// The handler the library's lookup picks to write `fileName`, the same way:
// a handler is not asked of a name it refuses to write.
itk::ImageIOBase::Pointer handlerForWriting(const std::string& fileName);

} // namespace lamello
