/*
 * Walks the registration table to pick a handler when the library's factory list matches that
 * table, and otherwise leaves the choice to itk::ImageIOFactory. Both lookups repeat that
 * comparison on each call, then take the entries in order, pass over those a cheap test rules out,
 * and return the first created handler that accepts the file. Since order decides between handlers
 * that accept the same file, a cheap test may rule out only what the handler itself would refuse.
 */
#include "registry/handler_lookup.h"

#include "common/file_names.h"
#include "registry/file_signatures.h"
#include "registry/format_registration.h"

#include "itkImageIOFactory.h"
#include "itkObjectFactoryBase.h"

#include <algorithm>
#include <list>
#include <optional>
#include <vector>

namespace lamello {
namespace {

// The read suffixes, in lower case, of each handler of the table that
// decides by name.
const std::vector<std::vector<std::string>>& nameSuffixes() {
  static const std::vector<std::vector<std::string>> suffixes = [] {
    std::vector<std::vector<std::string>> all;
    for (const FormatRegistration* format = formatRegistrationTable; format->registerHandler;
         ++format) {
      // Content handlers get an empty list too, so that index i means the same handler here and in
      // formatRegistrationTable.
      all.emplace_back();
      if (format->check == Check::name) {
        const itk::ImageIOBase::Pointer handler = format->create();
        for (const std::string& suffix : handler->GetSupportedReadExtensions()) {
          all.back().push_back(lowerCase(suffix));
        }
      }
    }
    return all;
  }();
  return suffixes;
}

// An empty list says nothing: such a handler is asked of every name.
bool takesName(const std::vector<std::string>& suffixes, const std::string& lowerName) {
  // any_of over an empty list is false, so without the first test such a handler would be skipped
  // for every file.
  return suffixes.empty() ||
         std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& suffix) { return endsWith(lowerName, suffix); });
}

// Whether the library would ask exactly the table's handlers, in its order.
bool registryIsTheTable() {
  // Asking for any class loads the factories ITK_AUTOLOAD_PATH names, as
  // the library's lookup would.
  static const bool initialised =
      (itk::ObjectFactoryBase::CreateInstance("lamelloNoSuchClass"), true);
  static_cast<void>(initialised);
  // Fetched anew on each call, since factories can be registered or removed while the process
  // runs.
  const std::list<itk::ObjectFactoryBase*> factories =
      itk::ObjectFactoryBase::GetRegisteredFactories();
  auto factory = factories.begin();
  for (const FormatRegistration* format = formatRegistrationTable; format->registerHandler;
       ++format) {
    // Such an entry has no counterpart in the library's list, so `factory` stays put: for a table
    // A, W, B where W has none, the list must be A, B.
    if (format->registered == nullptr) {
      continue;
    }
    if (factory == factories.end() || !format->registered(**factory)) {
      return false;
    }
    ++factory;
  }
  // A factory left over is a mismatch as well: it might take a file that the table's handlers
  // refuse.
  return factory == factories.end();
}

} // namespace

itk::ImageIOBase::Pointer handlerForReading(const std::string& fileName) {
  if (!registryIsTheTable()) {
    return itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::IOFileModeEnum::ReadMode);
  }
  const std::vector<std::vector<std::string>>& suffixes = nameSuffixes();
  // The suffixes are in lower case, so "A.TIF" matches ".tif" only through this copy; the handler
  // itself is given the name unchanged.
  const std::string lowerName = lowerCase(fileName);
  // Filled by the first entry that needs it, so one lookup fetches the bytes at most once, even
  // when the result is empty.
  std::optional<std::string> firstBytes;
  for (std::size_t i = 0; formatRegistrationTable[i].registerHandler; ++i) {
    const FormatRegistration& format = formatRegistrationTable[i];
    if (format.check == Check::name && !takesName(suffixes[i], lowerName)) {
      continue;
    }
    if (format.refusesByFirstBytes != nullptr) {
      if (!firstBytes) {
        firstBytes = firstBytesOf(fileName);
      }
      if (format.refusesByFirstBytes(*firstBytes)) {
        continue;
      }
    }
    itk::ImageIOBase::Pointer io = format.create();
    if (io->CanReadFile(fileName.c_str())) {
      return io;
    }
  }
  return nullptr;
}

itk::ImageIOBase::Pointer handlerForWriting(const std::string& fileName) {
  if (!registryIsTheTable()) {
    return itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::IOFileModeEnum::WriteMode);
  }
  for (const FormatRegistration* format = formatRegistrationTable; format->registerHandler;
       ++format) {
    if (format->refusesOutputName != nullptr && format->refusesOutputName(fileName)) {
      continue;
    }
    itk::ImageIOBase::Pointer io = format->create();
    if (io->CanWriteFile(fileName.c_str())) {
      return io;
    }
  }
  return nullptr;
}

} // namespace lamello
