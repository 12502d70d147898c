#include "registry/unrecognised_slices.h"

#include "common/file_names.h"
#include "registry/file_signatures.h"

#include "itkImageIOBase.h"
#include "itkObjectFactoryBase.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <tiffio.h>
#include <utility>

namespace lamello {
namespace {

itk::ImageIOBase::Pointer registeredHandler(const std::string& name) {
  for (const auto& object : itk::ObjectFactoryBase::CreateAllInstance("itkImageIOBase")) {
    auto* io = dynamic_cast<itk::ImageIOBase*>(object.GetPointer());
    if (io != nullptr && name == io->GetNameOfClass()) {
      return io;
    }
  }
  return nullptr;
}

// The handler whose format the file's first bytes show, or else the first
// registered handler whose suffixes its name ends in, and how it was told.
std::pair<itk::ImageIOBase::Pointer, std::string> likelyHandler(const std::string& fileName) {
  if (const FormatSignature* signature = signatureOf(firstBytesOf(fileName))) {
    return {registeredHandler(signature->handler),
            std::string("a ") + signature->format + " file by its first bytes"};
  }
  for (const auto& object : itk::ObjectFactoryBase::CreateAllInstance("itkImageIOBase")) {
    auto* io = dynamic_cast<itk::ImageIOBase*>(object.GetPointer());
    for (const std::string& suffix : io->GetSupportedReadExtensions()) {
      if (endsWith(fileName, suffix)) {
        return {io, "a file for " + std::string(io->GetNameOfClass()) + " by its name"};
      }
    }
  }
  return {nullptr, ""};
}

std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  for (char& c : text) {
    c = c == '\n' ? ' ' : c;
  }
  return text;
}

// ITK's TIFF handler silences libtiff while it tries a file and then says
// only that it cannot open it. Debian's libtiff, with a handler of its own
// for this one file, tells what it found wrong: the first error of opening
// the file and walking its directories.
std::string libtiffSays(const std::string& fileName) {
  std::string said;
  const auto keep = [](TIFF*, void* user, const char* module, const char* format,
                       va_list arguments) {
    auto& first = *static_cast<std::string*>(user);
    if (first.empty()) {
      char text[1024];
      std::vsnprintf(text, sizeof text, format, arguments);
      first = std::string(module != nullptr ? module : "libtiff") + ": " + text;
    }
    return 1;
  };
  const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                             TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep, &said);
  TIFFOpenOptionsSetWarningHandlerExtR(
      options.get(), [](TIFF*, void*, const char*, const char*, va_list) { return 1; }, nullptr);
  if (TIFF* tiff = TIFFOpenExt(fileName.c_str(), "r", options.get())) {
    while (said.empty() && TIFFReadDirectory(tiff) != 0) {
    }
    TIFFClose(tiff);
  }
  return said;
}

std::string suffixesOf(const itk::ImageIOBase& io) {
  std::string list;
  for (const std::string& suffix : io.GetSupportedReadExtensions()) {
    list += (list.empty() ? "" : " ") + suffix;
  }
  return list;
}

// What the handler, or the library under it, says of a file it refused.
std::string handlerSays(itk::ImageIOBase& io, const std::string& fileName) {
  const std::string handler = io.GetNameOfClass();
  if (handler == "TIFFImageIO" || handler == "LSMImageIO") {
    const std::string said = libtiffSays(fileName);
    if (!said.empty()) {
      return "libtiff said: " + said;
    }
  }
  try {
    io.SetFileName(fileName);
    io.ReadImageInformation();
    return handler + " reads its header, but takes only names ending in " + suffixesOf(io);
  } catch (const itk::ExceptionObject& refusal) {
    return handler + " said: " + oneLine(refusal.GetDescription());
  } catch (...) {
    return handler + " failed on it without a message";
  }
}

} // namespace

UnrecognisedSlice::UnrecognisedSlice(const itk::ExceptionObject& error, std::string diagnosis)
    : itk::ImageFileReaderException(error.GetFile(), error.GetLine(), error.GetDescription(),
                                    error.GetLocation()),
      diagnosis_(std::move(diagnosis)) {}

void explainLookupFailure(const itk::ExceptionObject& error, const std::string& fileName) {
  const std::string lookupFailed =
      " Could not create IO object for reading file " + fileName + "\n  Tried to create";
  if (std::string(error.GetDescription()).compare(0, lookupFailed.size(), lookupFailed) != 0) {
    return;
  }
  const auto [io, how] = likelyHandler(fileName);
  if (!io) {
    return;
  }
  throw UnrecognisedSlice(error, "lamello: \"" + fileName + "\" looks like " + how + "; " +
                                     handlerSays(*io, fileName));
}

} // namespace lamello
