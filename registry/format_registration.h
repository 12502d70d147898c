#pragma once

#include "itkCommonEnums.h"
#include "itkSmartPointer.h"

#include <cstdint>
#include <optional>
#include <string>

namespace itk {
class ImageIOBase;
class ObjectFactoryBase;
} // namespace itk

namespace lamello {

using RegistrationRoutine = void (*)();

// How the slices of a handler may be decoded, beside the reading of the
// headers on the calling thread.
enum class Decoding {
  // On one thread, the one that reads the headers.
  alone,
  // On the workers once every header is read.
  afterHeaders,
  // On the workers, while the calling thread reads the headers after them.
  whileHeadersAreRead,
  // As whileHeadersAreRead for a slice whose raw pixel data the handler
  // reads itself; alone for the others.
  rawWhileHeadersAreRead,
};

// How a handler decides whether it reads a file.
enum class Check {
  // By what the file holds, whatever its name.
  content,
  // It refuses every file whose name ends in none of its read suffixes
  // (in any case), whatever the file holds; it may look inside the others.
  name,
};

// How the processes of lamello-mpi write a volume of a handler together.
enum class RankWriting {
  // They do not: the output is refused with more than one.
  refused,
  // Each writes its planes, at their offsets or as its part of the one gzip
  // member, as the handler's part writer says.
  inParts,
  // Rank 0 writes every slab, those of the others sent to it.
  throughLead,
  // Each writes the chunks of its part of a store, and rank 0 finishes it.
  inStoreParts,
};

// The component types of a volume, as the bits of the column of those a
// handler writes, in the order of volumeComponents.
namespace written {
constexpr std::uint8_t uint8 = 1, int8 = 2, uint16 = 4, int16 = 8, uint32 = 16, int32 = 32,
                       float32 = 64, float64 = 128, everyType = 255;
} // namespace written

struct FormatRegistration {
  RegistrationRoutine registerHandler;
  // Whether `io` is an instance of the handler this entry registers.
  bool (*registers)(const itk::ImageIOBase& io);
  // Whether `factory` is the one this entry registers; none for lamello's
  // own writers, which the library's lookup does not know.
  bool (*registered)(const itk::ObjectFactoryBase& factory);
  // A new handler, as the registered factory makes it.
  itk::SmartPointer<itk::ImageIOBase> (*create)();
  // What is not marked is decoded alone: a handler is only shared between
  // threads once its globals are known.
  Decoding decoding = Decoding::alone;
  Check check = Check::content;
  // Whether a file that starts with these bytes is one the handler refuses
  // (it may refuse others too); none where the handler is always asked.
  bool (*refusesByFirstBytes)(const std::string& firstBytes) = nullptr;
  // Whether the handler refuses to write a file of this name (it may refuse
  // others too); none where it is always asked.
  bool (*refusesOutputName)(const std::string& name) = nullptr;
  // The largest side of a plane and the most planes that the handler's
  // header holds; 0 where its header holds any that can be read.
  std::uint64_t largestSide = 0;
  std::uint64_t mostPlanes = 0;
  // The form the handler writes past them, told in one line; none where it
  // refuses such a volume.
  const char* widerForm = nullptr;
  // The component types of the volumes it writes, as its library's writer
  // writes them and reads them back.
  std::uint8_t writesTypes = written::everyType;
  RankWriting ranks = RankWriting::refused;
  // Whether a run of one process into its output can be resumed: the
  // handler takes over what a stopped run staged and keeps what holds.
  bool resumes = false;
};

// The handlers that read slices and write volumes, in lookup order; ends with
// an empty entry.
extern const FormatRegistration formatRegistrationTable[];

// Runs every routine of the table; a routine that already ran does nothing.
void registerFormats();

// How the slice that `io` has read the header of is decoded, by the table's
// column for its handler; alone for a handler the table does not register.
Decoding decodingOf(const itk::ImageIOBase& io);

// How the ranks write the volume that `io` is to write, by the table's
// column for its handler; refused for a handler the table does not register.
RankWriting rankWritingOf(const itk::ImageIOBase& io);

// Whether one process's run that `io` writes can be resumed, by the
// table's column for its handler.
bool resumesStagedOutput(const itk::ImageIOBase& io);

// Refuses, in one line, a volume of `component` values that the handler of
// `io` does not write.
void checkWritesType(const itk::ImageIOBase& io, itk::IOComponentEnum component,
                     const std::string& outputName);

// Refuses, with the writer's exception naming `outputName`, a volume of
// `size` that the header of `io`'s format cannot hold; where its handler
// writes a wider form of the format for it, returns the line that says so.
std::optional<std::string> checkHeaderHolds(const itk::ImageIOBase& io,
                                            const std::uint64_t (&size)[3],
                                            const std::string& outputName);

} // namespace lamello
