#pragma once

// The constructor of a built-in provider kind, made from the kind's three construction routines:
// one for a probe, one by default and one in a given working directory. A call of the
// constructor moves its arguments into the returned awaitable; when it is first resumed it picks
// the routine (a probe ignores a working directory; otherwise the directory decides between the
// default and the directory routine), awaits it and hands the provider out as a shared handle of
// the Provider interface. A routine's error comes back unchanged.
//
// A routine yields its provider owned by a unique or shared pointer of the kind's provider type
// (providers do not move); the constructor turns it into a shared handle of the interface.

#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelvo/providers/provider_registry.hpp"

namespace zelvo::providers {

template <class R>
using BuiltinRoutineResult = boost::asio::awaitable<std::expected<R, std::string>>;

// For a probe, and by default: the extensions and the TLS client settings.
template <class R>
using BuiltinRoutine =
    std::function<BuiltinRoutineResult<R>(std::vector<config::ExtensionConfig>, std::optional<ProviderTlsConfig>)>;
// In a directory: the extensions, the directory and the TLS client settings.
template <class R>
using BuiltinDirRoutine = std::function<BuiltinRoutineResult<R>(
    std::vector<config::ExtensionConfig>, std::filesystem::path, std::optional<ProviderTlsConfig>)>;

template <class R>
struct BuiltinRoutines {
  BuiltinRoutine<R> probe;
  BuiltinRoutine<R> by_default;
  BuiltinDirRoutine<R> in_dir;
};

// The three routines of a kind that builds its provider the same way in every case and ignores
// the working directory (it is released unused).
template <class R>
BuiltinRoutines<R> builtin_routines_one(BuiltinRoutine<R> routine) {
  BuiltinRoutines<R> routines;
  routines.probe = routine;
  routines.by_default = routine;
  routines.in_dir = [routine](std::vector<config::ExtensionConfig> extensions, std::filesystem::path,
                              std::optional<ProviderTlsConfig> tls) { return routine(std::move(extensions), std::move(tls)); };
  return routines;
}

// The directory an outside agent runs in when none is given: the process's current directory,
// or "." when it cannot be read.
std::filesystem::path current_dir_or_dot();

namespace detail {

template <class T>
struct OwnedProvider : std::false_type {};
template <class T>
struct OwnedProvider<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct OwnedProvider<std::unique_ptr<T, D>> : std::true_type {};

template <class R>
ProviderHandle provider_handle_of(R made) {
  static_assert(OwnedProvider<R>::value && std::derived_from<typename R::element_type, zelvo_provider_types::Provider>,
                "a routine yields a unique or shared pointer of a provider type");
  return ProviderHandle(std::move(made));
}

template <class R>
ProviderCreation adopt_routine(BuiltinRoutineResult<R> routine) {
  auto made = co_await std::move(routine);
  if (!made) co_return std::unexpected(std::move(made.error()));
  ProviderHandle handle = provider_handle_of<R>(std::move(*made));
  co_return handle;
}

template <class R>
ProviderCreation run_builtin_routine(std::shared_ptr<const BuiltinRoutines<R>> routines,
                                     std::vector<config::ExtensionConfig> extensions,
                                     std::optional<std::filesystem::path> working_dir,
                                     std::optional<ProviderTlsConfig> tls, bool probe) {
  if (probe) {
    working_dir.reset();
    auto made = co_await adopt_routine<R>(routines->probe(std::move(extensions), std::move(tls)));
    co_return made;
  }
  if (!working_dir) {
    auto made = co_await adopt_routine<R>(routines->by_default(std::move(extensions), std::move(tls)));
    co_return made;
  }
  auto made = co_await adopt_routine<R>(routines->in_dir(std::move(extensions), std::move(*working_dir), std::move(tls)));
  co_return made;
}

}  // namespace detail

// The constructor a built-in registry entry stores. The routines are shared by every call; each
// call builds a new provider.
template <class R>
ProviderConstructor builtin_constructor_body(BuiltinRoutines<R> routines) {
  auto shared = std::make_shared<const BuiltinRoutines<R>>(std::move(routines));
  return [shared](std::vector<config::ExtensionConfig> extensions, std::optional<std::filesystem::path> working_dir,
                  std::optional<ProviderTlsConfig> tls, bool probe) -> ProviderCreation {
    return detail::run_builtin_routine<R>(shared, std::move(extensions), std::move(working_dir), std::move(tls), probe);
  };
}

}  // namespace zelvo::providers
