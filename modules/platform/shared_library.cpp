/*
 * Loads libraries with dlopen and finds their functions with dlsym, turning the loader's failures
 * into error texts.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace platform {

namespace {

// dlerror hands out a message once and then forgets it. The callers clear it before their own
// call, so an older failure is not reported here.
std::string loader_error(std::string_view fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& file_name) {
  ::dlerror();
  void* handle = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected("cannot load " + file_name + ": " + loader_error("unknown error"));
  return SharedLibrary(handle, file_name);
}

std::expected<void*, std::string> SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    return std::unexpected(file_name_ + " has no function " + name + ": " + loader_error("not found"));
  }
  return address;
}

}  // namespace platform
