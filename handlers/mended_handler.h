#pragma once

#include "itkMacro.h"
#include "itkSmartPointer.h"

// What every mended handler declares: its class name, the library's handler
// it mends, and a New() of its own; the one it would inherit makes the
// library's unmended handler.
#define LAMELLO_MENDED_HANDLER(name, library)                                                      \
  using Self = name;                                                                               \
  using Pointer = itk::SmartPointer<Self>;                                                         \
  using ConstPointer = itk::SmartPointer<const Self>;                                              \
  itkFactorylessNewMacro(Self);                                                                    \
  itkTypeMacro(name, library)
