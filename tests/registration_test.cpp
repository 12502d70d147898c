#include "expected_handlers.h"
#include "registry/format_registration.h"

#include "itkImageIOBase.h"
#include "itkObjectFactoryBase.h"
#include "itkPNGImageIO.h"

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
  while (lamello::formatRegistrationTable[routines].registerHandler != nullptr) {
    ++routines;
  }
  EXPECT_EQ(routines, handlersInOrder.size());
}

// Each registered handler gets the decoding of its row; a handler the table
// does not register, even of a registered class name, is decoded alone.
TEST(FormatRegistration, DecodingFollowsTheTableAndIsAloneElsewhere) {
  using lamello::Decoding;
  const std::vector<Decoding> expected = {Decoding::whileHeadersAreRead,
                                          Decoding::afterHeaders,
                                          Decoding::whileHeadersAreRead,
                                          Decoding::afterHeaders,
                                          Decoding::whileHeadersAreRead,
                                          Decoding::afterHeaders,
                                          Decoding::alone,
                                          Decoding::alone,
                                          Decoding::whileHeadersAreRead,
                                          Decoding::whileHeadersAreRead,
                                          Decoding::alone,
                                          Decoding::alone,
                                          Decoding::whileHeadersAreRead,
                                          Decoding::alone};
  std::vector<Decoding> decodings;
  for (const auto& handler : itk::ObjectFactoryBase::CreateAllInstance("itkImageIOBase")) {
    decodings.push_back(
        lamello::decodingOf(*dynamic_cast<itk::ImageIOBase*>(handler.GetPointer())));
  }
  EXPECT_EQ(decodings, expected);
  EXPECT_EQ(lamello::decodingOf(*itk::PNGImageIO::New()), Decoding::alone);
}

} // namespace
