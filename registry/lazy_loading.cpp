#include "registry/lazy_loading.h"

#include "common/file_contents.h"
#include "common/refusals.h"
#include "registry/plugin_checksums.h"
#include "registry/sha256.h"

#include "itkCreateObjectFunction.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <limits.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lamello {
namespace {

#define LAMELLO_LAZY_NAME(handler, plugin) #handler,
const char* const handlerNames[] = {LAMELLO_LAZY_HANDLERS(LAMELLO_LAZY_NAME)};
#undef LAMELLO_LAZY_NAME
#define LAMELLO_LAZY_PLUGIN(handler, plugin) "liblamello_" #plugin ".so",
const char* const pluginFiles[] = {LAMELLO_LAZY_HANDLERS(LAMELLO_LAZY_PLUGIN)};
#undef LAMELLO_LAZY_PLUGIN
constexpr std::size_t handlerCount = sizeof handlerNames / sizeof handlerNames[0];

const char* nameOf(LazyHandler handler) {
  return handlerNames[static_cast<std::size_t>(handler)];
}

// What each plugin exports (handlers/handler_plugin.cpp).
struct Plugin {
  itk::ImageIOBase* (*create)() = nullptr;
  bool (*made)(const itk::ImageIOBase&) = nullptr;
  std::string failure;
  // The process had no descriptor left for it: no fault of the plugin's.
  bool outOfDescriptors = false;
};

std::array<Plugin, handlerCount> plugins;
std::array<std::once_flag, handlerCount> loads;
// Set once a load was tried, after what it found is in `plugins`.
std::array<std::atomic<bool>, handlerCount> tried{};

// The plugins sit in the library folder beside the executable's folder, as
// installed and as built: never on a search path another user may set, and
// never relative to the working folder. Empty where the executable's path
// cannot be read whole.
std::string pluginPath(const char* file) {
  char executable[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof executable ||
      executable[0] != '/') {
    return "";
  }
  std::string folder(executable, static_cast<std::size_t>(length));
  folder = folder.substr(0, folder.rfind('/') + 1);
  return folder + LAMELLO_PLUGIN_FOLDER + "/" + file;
}

// The whole of the regular file open as `fd`; false where it cannot be read.
bool readWhole(int fd, std::string& bytes) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && readToEnd(fd, bytes);
}

// Loads the plugin, or says in `failure` why not. The file is checked
// against the checksum the build made and loaded through the descriptor
// that was checked, so that a plugin changed between the two is not run.
void load(std::size_t k) {
  Plugin& plugin = plugins[k];
  const std::string path = pluginPath(pluginFiles[k]);
  if (path.empty()) {
    plugin.failure = std::string("cannot find ") + pluginFiles[k] +
                     ": the executable's own path cannot be read from /proc/self/exe";
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    plugin.outOfDescriptors = errno == EMFILE || errno == ENFILE;
    plugin.failure = "cannot open " + path + ": " + openFailure(errno);
    return;
  }
  std::string bytes;
  const bool read = readWhole(fd, bytes);
  if (!read || sha256(bytes.data(), bytes.size()) != pluginChecksums[k]) {
    ::close(fd);
    plugin.failure = path + (read ? " is not the plugin lamello was built with"
                                  : " cannot be read: " + std::string(std::strerror(errno)));
    return;
  }
  // The descriptor stays open for the process's life: the loader knows a
  // module by the name it was given, and a descriptor number used again
  // would name the first plugin loaded under it.
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
  void* const module = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    ::close(fd);
    plugin.failure = path + ": " + ::dlerror();
    // The loader opens the libraries the plugin needs, and says errno's words.
    plugin.outOfDescriptors = plugin.failure.find(std::strerror(EMFILE)) != std::string::npos ||
                              plugin.failure.find(std::strerror(ENFILE)) != std::string::npos;
    return;
  }
  plugin.create =
      reinterpret_cast<itk::ImageIOBase* (*)()>(::dlsym(module, "lamello_create_handler"));
  plugin.made =
      reinterpret_cast<bool (*)(const itk::ImageIOBase&)>(::dlsym(module, "lamello_made_handler"));
  if (plugin.create == nullptr || plugin.made == nullptr) {
    plugin.create = nullptr;
    plugin.failure = path + " is not a lamello handler plugin";
  }
}

const Plugin& loaded(LazyHandler handler) {
  const auto k = static_cast<std::size_t>(handler);
  std::call_once(loads[k], [k] {
    load(k);
    // The run cannot go on without descriptors: that is its failure, not a
    // handler that takes no file.
    if (plugins[k].outOfDescriptors) {
      throw OneLineRefusal(std::string("cannot load its ") + handlerNames[k] + ": " +
                           plugins[k].failure);
    }
    if (plugins[k].create == nullptr) {
      std::cerr << "lamello: cannot load its " << handlerNames[k] << ": " << plugins[k].failure
                << "; " << handlerNames[k] << " takes no file" << std::endl;
    }
  });
  tried[k].store(true, std::memory_order_release);
  return plugins[k];
}

// Stands in for a handler whose plugin cannot be loaded: under its name, it
// takes no file, so that the lookup goes on to the other handlers.
class UnloadedHandler : public itk::ImageIOBase {
public:
  using Pointer = itk::SmartPointer<UnloadedHandler>;
  static Pointer New(const char* name) {
    Pointer handler = new UnloadedHandler(name);
    handler->UnRegister();
    return handler;
  }
  const char* GetNameOfClass() const override { return name_; }
  bool CanReadFile(const char*) override { return false; }
  bool CanWriteFile(const char*) override { return false; }
  void ReadImageInformation() override { refuse(); }
  void Read(void*) override { refuse(); }
  void WriteImageInformation() override { refuse(); }
  void Write(const void*) override { refuse(); }

private:
  explicit UnloadedHandler(const char* name) : name_(name) {}
  [[noreturn]] void refuse() const {
    throw itk::ExceptionObject(__FILE__, __LINE__, std::string("lamello cannot load its ") + name_,
                               ITK_LOCATION);
  }
  const char* name_;
};

class LazyCreator : public itk::CreateObjectFunctionBase {
public:
  using Self = LazyCreator;
  using Pointer = itk::SmartPointer<Self>;
  static Pointer New(LazyHandler handler) {
    Pointer creator = new LazyCreator(handler);
    creator->UnRegister();
    return creator;
  }
  itk::LightObject::Pointer CreateObject() override {
    return createLazyHandler(handler_).GetPointer();
  }

private:
  explicit LazyCreator(LazyHandler handler) : handler_(handler) {}
  LazyHandler handler_;
};

} // namespace

itk::ImageIOBase::Pointer createLazyHandler(LazyHandler handler) {
  const Plugin& plugin = loaded(handler);
  if (plugin.create == nullptr) {
    return UnloadedHandler::New(nameOf(handler)).GetPointer();
  }
  // The plugin hands over its one reference.
  itk::ImageIOBase::Pointer io = plugin.create();
  io->UnRegister();
  return io;
}

bool isLazyHandler(LazyHandler handler, const itk::ImageIOBase& io) {
  const auto k = static_cast<std::size_t>(handler);
  // No instance of a plugin that was never loaded can exist.
  return tried[k].load(std::memory_order_acquire) && plugins[k].made != nullptr &&
         plugins[k].made(io);
}

LazyHandlerFactory::Pointer LazyHandlerFactory::New(LazyHandler handler) {
  Pointer factory = new LazyHandlerFactory(handler);
  factory->UnRegister();
  return factory;
}

LazyHandlerFactory::LazyHandlerFactory(LazyHandler handler) : handler_(handler) {
  offer(nameOf(handler), LazyCreator::New(handler));
}

} // namespace lamello
