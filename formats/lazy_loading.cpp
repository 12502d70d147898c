/*
 * Loads a handler's plugin the first time an object of it is asked for, and keeps the outcome for
 * the life of the process. A LazyHandlerFactory offers a LazyCreator; when that is called,
 * createLazyHandler goes through loaded, which opens the library and fills the handler's entry in
 * plugins. isLazyHandler looks at that entry without loading anything, and LazyHandlersLeftOut
 * switches chosen factories off for its own lifetime.
 */
#include "lazy_loading.h"

#include "itkCreateObjectFunction.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <dlfcn.h>
#include <limits.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace lamello {
namespace {

#define LAMELLO_LAZY_NAME(handler, plugin, libraries) #handler,
// Built from the same list as the LazyHandler enum, so an enumerator's value is its index here, in
// pluginFiles and in the arrays below.
const char* const handlerNames[] = {LAMELLO_LAZY_HANDLERS(LAMELLO_LAZY_NAME)};
#undef LAMELLO_LAZY_NAME
#define LAMELLO_LAZY_PLUGIN(handler, plugin, libraries) "liblamello_" #plugin ".so",
const char* const pluginFiles[] = {LAMELLO_LAZY_HANDLERS(LAMELLO_LAZY_PLUGIN)};
#undef LAMELLO_LAZY_PLUGIN
constexpr std::size_t handlerCount = sizeof handlerNames / sizeof handlerNames[0];

const char* nameOf(LazyHandler handler) {
  return handlerNames[static_cast<std::size_t>(handler)];
}

// What each plugin exports (formats/handler_plugin.cpp).
struct Plugin {
  itk::ImageIOBase* (*create)() = nullptr;
  bool (*made)(const itk::ImageIOBase&) = nullptr;
  std::string failure;
};

std::array<Plugin, handlerCount> plugins;
std::array<std::once_flag, handlerCount> loads;
// Set once a load was tried, after what it found is in `plugins`.
std::array<std::atomic<bool>, handlerCount> tried{};

// The plugins sit in the library folder beside the executable's folder, as
// installed and as built: never on a search path another user may set.
std::string pluginPath(const char* file) {
  char executable[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the length.
  const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
  std::string folder = length > 0 ? std::string(executable, static_cast<std::size_t>(length)) : "";
  folder = folder.substr(0, folder.rfind('/') + 1);
  return folder + LAMELLO_PLUGIN_FOLDER + "/" + file;
}

const Plugin& loaded(LazyHandler handler) {
  const auto k = static_cast<std::size_t>(handler);
  // A failed load also returns normally and so counts as done: later calls find the same failure
  // and don't try again.
  std::call_once(loads[k], [k] {
    const std::string path = pluginPath(pluginFiles[k]);
    // RTLD_NOW makes an unresolved function fail here rather than at its first call. The module
    // stays open because the pointers taken from it are kept.
    void* const module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      plugins[k].failure = ::dlerror();
      return;
    }
    plugins[k].create =
        reinterpret_cast<itk::ImageIOBase* (*)()>(::dlsym(module, "lamello_create_handler"));
    plugins[k].made = reinterpret_cast<bool (*)(const itk::ImageIOBase&)>(
        ::dlsym(module, "lamello_made_handler"));
    if (plugins[k].create == nullptr || plugins[k].made == nullptr) {
      // Cleared even if only the other symbol is missing, so createLazyHandler needs to test
      // create alone.
      plugins[k].create = nullptr;
      plugins[k].failure = path + " is not a lamello handler plugin";
    }
  });
  // The release pairs with the acquire in isLazyHandler, which reads plugins without going through
  // call_once.
  tried[k].store(true, std::memory_order_release);
  return plugins[k];
}

class LazyCreator : public itk::CreateObjectFunctionBase {
public:
  using Self = LazyCreator;
  using Pointer = itk::SmartPointer<Self>;
  static Pointer New(LazyHandler handler) {
    Pointer creator = new LazyCreator(handler);
    // The object starts with one reference and the smart pointer adds another; this drops the
    // first so that the pointer alone owns it.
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
    throw itk::ExceptionObject(__FILE__, __LINE__,
                               std::string("lamello cannot load its ") + nameOf(handler) + ": " +
                                   plugin.failure,
                               ITK_LOCATION);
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

LazyHandlersLeftOut::LazyHandlersLeftOut(const std::vector<std::string>& kept) {
  for (itk::ObjectFactoryBase* factory : itk::ObjectFactoryBase::GetRegisteredFactories()) {
    auto* lazy = dynamic_cast<LazyHandlerFactory*>(factory);
    if (lazy == nullptr ||
        std::find(kept.begin(), kept.end(), nameOf(lazy->handler())) != kept.end()) {
      continue;
    }
    const std::string name = overrideNameOf(nameOf(lazy->handler()));
    // Only overrides that were on are noted, so the destructor doesn't switch on one that
    // something else, such as an outer guard, had switched off.
    if (lazy->GetEnableFlag("itkImageIOBase", name.c_str())) {
      lazy->SetEnableFlag(false, "itkImageIOBase", name.c_str());
      leftOut_.emplace_back(lazy, name);
    }
  }
}

LazyHandlersLeftOut::~LazyHandlersLeftOut() {
  for (const auto& [factory, name] : leftOut_) {
    factory->SetEnableFlag(true, "itkImageIOBase", name.c_str());
  }
}

LazyHandlerFactory::Pointer LazyHandlerFactory::New(LazyHandler handler) {
  Pointer factory = new LazyHandlerFactory(handler);
  factory->UnRegister();
  return factory;
}

LazyHandlerFactory::LazyHandlerFactory(LazyHandler handler) : handler_(handler) {
  // Neither argument loads the plugin: the name comes from the table, and the creator only stores
  // which handler to make.
  offer(nameOf(handler), LazyCreator::New(handler));
}

} // namespace lamello
