#include "expected_handlers.h"
#include "format_registration.h"

#include "itkImageIOBase.h"
#include "itkObjectFactoryBase.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> offeredHandlers() {
  std::vector<std::string> names;
  for (const auto& handler : itk::ObjectFactoryBase::CreateAllInstance("itkImageIOBase")) {
    names.emplace_back(handler->GetNameOfClass());
  }
  return names;
}

// The start-up hook has already walked the table once in this process.
TEST(FormatRegistration, StartUpRegistersTheFourteenHandlersInOrder) {
  EXPECT_EQ(itk::ObjectFactoryBase::GetRegisteredFactories().size(), handlersInOrder.size());
  EXPECT_EQ(offeredHandlers(), handlersInOrder);
}

TEST(FormatRegistration, WalkingTheTableAgainChangesNothing) {
  lamello::registerFormats();
  lamello::registerFormats();
  EXPECT_EQ(itk::ObjectFactoryBase::GetRegisteredFactories().size(), handlersInOrder.size());
  EXPECT_EQ(offeredHandlers(), handlersInOrder);
}

TEST(FormatRegistration, TableEndsWithAnEmptyEntryAfterFourteenRoutines) {
  size_t routines = 0;
  while (lamello::formatRegistrationTable[routines] != nullptr) {
    ++routines;
  }
  EXPECT_EQ(routines, handlersInOrder.size());
}

} // namespace
