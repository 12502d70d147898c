#include "app/options.h"

#include "common/volume_type.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace lamello {
namespace {

[[noreturn]] void refuse(const std::string& option, const std::string& why) {
  throw std::invalid_argument(option + ": " + why);
}

VolumeType typeNamed(const std::string& option, const std::string& name) {
  if (name == "native") {
    return {true, itk::IOComponentEnum::UCHAR};
  }
  if (const auto component = componentNamed(name)) {
    return {false, *component};
  }
  refuse(option, "the type is one of uint8, int8, uint16, int16, uint32, int32, float32, "
                 "float64 and native");
}

// A finite decimal number, as strtod reads it, and nothing else.
bool readNumber(const std::string& text, double& value) {
  if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  // strtod says ERANGE of a number below the smallest normal double too,
  // which it still reads.
  const bool inRange = errno == 0 || (errno == ERANGE && std::fabs(value) < 1);
  return inRange && *end == '\0' && std::isfinite(value);
}

// A number of decimal digits alone from `low` to `high`.
std::optional<unsigned> wholeNumber(const std::string& text, unsigned low, unsigned high) {
  double value = 0;
  if (!readNumber(text, value) || text.find_first_not_of("0123456789") != std::string::npos ||
      value < low || value > high) {
    return std::nullopt;
  }
  return static_cast<unsigned>(value);
}

ValueMap mapNamed(const std::string& option, const std::string& text) {
  ValueMap map;
  if (text == "cast") {
    return map;
  }
  if (text == "minmax") {
    map.kind = ValueMap::Kind::minmax;
    return map;
  }
  if (text.compare(0, 6, "shift=") == 0) {
    const auto bits = wholeNumber(text.substr(6), 0, 63);
    if (!bits) {
      refuse(option, "shift=N takes a number of bits from 0 to 63");
    }
    map.kind = ValueMap::Kind::shift;
    map.bits = *bits;
    return map;
  }
  if (text.compare(0, 7, "window=") == 0) {
    const std::string bounds = text.substr(7);
    const auto comma = bounds.find(',');
    if (comma == std::string::npos || !readNumber(bounds.substr(0, comma), map.low) ||
        !readNumber(bounds.substr(comma + 1), map.high) || !(map.low < map.high)) {
      refuse(option, "window=LO,HI takes two numbers, LO below HI");
    }
    map.kind = ValueMap::Kind::window;
    return map;
  }
  refuse(option, "the map is one of cast, shift=N, window=LO,HI and minmax");
}

unsigned threadCount(const std::string& option, const std::string& text) {
  const auto count = wholeNumber(text, 1, 4096);
  if (!count) {
    refuse(option, "the thread count is a whole number from 1 to 4096");
  }
  return *count;
}

// Every option: its name, whether it takes a value, and what it sets.
const struct Option {
  const char* name;
  bool valued;
  void (*set)(Options& options, const std::string& word, const std::string& value);
} optionTable[] = {
    {"--help", false, [](Options& o, const std::string&, const std::string&) { o.help = true; }},
    {"--version", false,
     [](Options& o, const std::string&, const std::string&) { o.version = true; }},
    {"--quiet", false, [](Options& o, const std::string&, const std::string&) { o.quiet = true; }},
    {"--resume", false,
     [](Options& o, const std::string&, const std::string&) { o.resume = true; }},
    {"--mpi-io", false, [](Options& o, const std::string&, const std::string&) { o.mpiIo = true; }},
    {"--type", true,
     [](Options& o, const std::string& word, const std::string& value) {
       o.type = typeNamed(word, value);
     }},
    {"--map", true,
     [](Options& o, const std::string& word, const std::string& value) {
       o.map = mapNamed(word, value);
     }},
    {"--files", true,
     [](Options& o, const std::string&, const std::string& value) { o.files = value; }},
    {"--threads", true,
     [](Options& o, const std::string& word, const std::string& value) {
       o.threads = threadCount(word, value);
     }},
};

const Option* optionNamed(const std::string& name) {
  for (const Option& option : optionTable) {
    if (name == option.name) {
      return &option;
    }
  }
  return nullptr;
}

std::string nameOf(const std::string& word) {
  return word.substr(0, word.find('='));
}

} // namespace

CommandLine parseCommandLine(int argc, const char* const argv[]) {
  CommandLine line;
  int i = 1;
  bool ended = false;
  for (; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.compare(0, 2, "--") != 0) {
      break;
    }
    if (word == "--") {
      ++i;
      ended = true;
      break;
    }
    const std::string name = nameOf(word);
    const Option* const option = optionNamed(name);
    if (option == nullptr) {
      throw std::invalid_argument("unknown option " + name + "; lamello --help lists them");
    }
    const bool valued = name.size() < word.size();
    const std::string value = valued ? word.substr(name.size() + 1) : "";
    if (!option->valued && valued) {
      refuse(name, "takes no value");
    }
    if (option->valued && value.empty()) {
      refuse(name, "needs a value: " + name + "=...");
    }
    option->set(line.options, word, value);
  }
  for (; i < argc; ++i) {
    line.operands.emplace_back(argv[i]);
  }
  // An option among the operands would be taken for a name or a number, or
  // ignored with the words after them; after "--" the words are operands.
  for (std::size_t k = 1; !ended && k < line.operands.size(); ++k) {
    const std::string& word = line.operands[k];
    if (word.compare(0, 2, "--") == 0 && optionNamed(nameOf(word)) != nullptr) {
      throw std::invalid_argument(word + ": options go before the " +
                                  std::string(line.options.files ? "output name" : "pattern"));
    }
  }
  return line;
}

std::string helpText(const std::string& program) {
  return "Usage: " + program +
         " [OPTION]... pattern firstSliceValue lastSliceValue outputImageFile\n"
         "       " +
         program +
         " [OPTION]... --files=LIST outputImageFile\n"
         "Stacks a numbered series of 2D slice files into one 3D volume, written in the\n"
         "format that the output name selects.\n"
         "\n"
         "  --type=T      the volume's pixel type: uint8 (the default), int8, uint16,\n"
         "                int16, uint32, int32, float32, float64, or native (the first\n"
         "                slice's component type)\n"
         "  --map=M       how values reach the type: cast (the default), shift=N (right\n"
         "                shift by N bits, then clamped), window=LO,HI (LO..HI onto the\n"
         "                type's range, clamped; 0..1 for float types), minmax (the\n"
         "                window of the series' lowest and highest value; reads the\n"
         "                slices twice)\n"
         "  --files=LIST  the slice names, one per line, from the file LIST or from\n"
         "                standard input (-), in place of the pattern and the numbers\n"
         "  --threads=N   decode on N threads (default: the CPUs the process may use)\n"
         "  --quiet       no \"File: \" listing\n"
         "  --resume      lamello-mpi only: go on from the slabs that a stopped run of\n"
         "                the same command wrote and synced\n"
         "  --mpi-io      lamello-mpi only: the ranks write their planes through MPI-IO\n"
         "                (for Lustre, GPFS), not with pwrite; such a run is not resumed\n"
         "  --help        this help\n"
         "  --version     the version\n"
         "\n"
         "Exit status: 0 when the volume is written whole, 1 otherwise.\n";
}

} // namespace lamello
