#pragma once

// A shared library opened at run time rather than linked: for the heavy libraries that only a
// few commands use (each linked one, with its own dependencies, costs every start of the program
// the time of loading and relocating them). The library stays loaded for the whole process.

#include <expected>
#include <string>
#include <string_view>

namespace platform {

class SharedLibrary {
 public:
  // Opens the library by its file name (searched as the dynamic loader searches), resolving all
  // of its symbols now, without adding them to the program's global symbol scope.
  static std::expected<SharedLibrary, std::string> open(const std::string& file_name);

  // Points `target` at the library's function `name` (or a function of a library it depends on);
  // the loader's error text when there is none.
  template <class Function>
  std::expected<void, std::string> bind(Function*& target, const char* name) const {
    auto address = symbol(name);
    if (!address) return std::unexpected(std::move(address.error()));
    target = reinterpret_cast<Function*>(*address);
    return {};
  }

  const std::string& file_name() const { return file_name_; }

 private:
  SharedLibrary(void* handle, std::string file_name) : handle_(handle), file_name_(std::move(file_name)) {}
  std::expected<void*, std::string> symbol(const char* name) const;

  void* handle_;
  std::string file_name_;
};

}  // namespace platform
