#include "handlers/BMPImageIO.h"
#include "handlers/BioRadImageIO.h"
#include "handlers/GiplImageIO.h"
#include "handlers/JPEGImageIO.h"
#include "handlers/LSMImageIO.h"
#include "handlers/MetaImageIO.h"
#include "handlers/NiftiImageIO.h"
#include "handlers/NrrdImageIO.h"
#include "handlers/PNGImageIO.h"
#include "handlers/StimulateImageIO.h"
#include "handlers/TIFFImageIO.h"
#include "handlers/VTKImageIO.h"
#include "registry/format_registration.h"
#include "table_handlers.h"

#include "itkImageIOBase.h"
#include "itkObjectFactoryBase.h"
#include "itkPNGImageIO.h"

#include <string>
#include <typeinfo>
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

// The start-up hook has already walked the table once in this process: one
// factory per entry, offering the entries' handlers in the table's order.
TEST(FormatRegistration, StartUpRegistersTheTablesHandlersInOrder) {
  EXPECT_EQ(itk::ObjectFactoryBase::GetRegisteredFactories().size(), tableHandlers().size());
  EXPECT_EQ(offeredHandlers(), tableHandlers());
}

TEST(FormatRegistration, WalkingTheTableAgainChangesNothing) {
  lamello::registerFormats();
  lamello::registerFormats();
  EXPECT_EQ(itk::ObjectFactoryBase::GetRegisteredFactories().size(), tableHandlers().size());
  EXPECT_EQ(offeredHandlers(), tableHandlers());
}

// Each registered handler gets the decoding of its entry, and only its own
// entry claims it; a handler the table does not register, even of a
// registered class name, is decoded alone.
TEST(FormatRegistration, DecodingFollowsTheTableAndIsAloneElsewhere) {
  const auto handlers = itk::ObjectFactoryBase::CreateAllInstance("itkImageIOBase");
  ASSERT_EQ(handlers.size(), tableHandlers().size());
  auto handler = handlers.begin();
  for (const lamello::FormatRegistration* entry = lamello::formatRegistrationTable;
       entry->registerHandler != nullptr; ++entry) {
    if (entry->registered == nullptr) {
      continue;
    }
    const auto& io = *dynamic_cast<itk::ImageIOBase*>(handler->GetPointer());
    SCOPED_TRACE(io.GetNameOfClass());
    // Before a header is read, no slice is raw.
    EXPECT_EQ(lamello::decodingOf(io), entry->decoding == lamello::Decoding::rawWhileHeadersAreRead
                                           ? lamello::Decoding::alone
                                           : entry->decoding);
    for (const lamello::FormatRegistration* other = lamello::formatRegistrationTable;
         other->registerHandler != nullptr; ++other) {
      EXPECT_EQ(other->registers(io), other == entry);
    }
    ++handler;
  }
  EXPECT_EQ(lamello::decodingOf(*itk::PNGImageIO::New()), lamello::Decoding::alone);
}

// A mended handler's New(), and the copy its CreateAnother() makes, are the
// mended class, not the library's that it derives from.
template <typename Handler> void expectMendedNew() {
  const itk::LightObject::Pointer handler = Handler::New().GetPointer();
  EXPECT_NE(dynamic_cast<Handler*>(handler.GetPointer()), nullptr) << typeid(Handler).name();
  EXPECT_NE(dynamic_cast<Handler*>(handler->CreateAnother().GetPointer()), nullptr)
      << typeid(Handler).name();
}

TEST(FormatRegistration, MendedHandlersMakeThemselves) {
  using namespace lamello;
  expectMendedNew<BMPImageIO>();
  expectMendedNew<BioRadImageIO>();
  expectMendedNew<GiplImageIO>();
  expectMendedNew<JPEGImageIO>();
  expectMendedNew<LSMImageIO>();
  expectMendedNew<MetaImageIO>();
  expectMendedNew<NiftiImageIO>();
  expectMendedNew<NrrdImageIO>();
  expectMendedNew<PNGImageIO>();
  expectMendedNew<StimulateImageIO>();
  expectMendedNew<TIFFImageIO>();
  expectMendedNew<VTKImageIO>();
}

} // namespace
