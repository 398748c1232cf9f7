#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "platform/platform.hpp"

// How the program reaches a library it loads at run time instead of linking
// (libcrypto, libcurl, WinHTTP): by name, through the platform's safe
// search, never unloaded, so that what it hands out stays callable until the
// process ends.
namespace platform {

// Looks up functions in the library `library_name`, loaded on construction.
// The first failure ends the look-ups: later ones do nothing, so a table is
// either whole or reported as lacking, never used with holes in it.
class LibraryFunctions {
 public:
  explicit LibraryFunctions(std::string library_name) : library_name_(std::move(library_name)) {
    auto loaded = load_library(library_name_);
    if (loaded) {
      library_ = *loaded;
    } else {
      error_ = std::move(loaded.error()).context("cannot load " + library_name_);
    }
  }

  // Sets `function` to the library's function `name`.
  template <typename Function>
  LibraryFunctions& get(const char* name, Function& function) {
    if (error_) {
      return *this;
    }
    auto symbol = library_symbol(library_, name);
    if (!symbol) {
      error_ = std::move(symbol.error()).context(library_name_ + " lacks " + name);
      return *this;
    }
    function = reinterpret_cast<Function>(*symbol);
    return *this;
  }

  // The handle from load_library; null when it failed.
  void* library() const { return library_; }

  // What failed first, none while everything was found: "cannot load NAME"
  // or "NAME lacks FUNCTION", with the platform's own reason as its one
  // cause.
  const std::optional<base::Error>& error() const { return error_; }

 private:
  std::string library_name_;
  void* library_ = nullptr;
  std::optional<base::Error> error_;
};

// The `Api` that `load` makes for `library_name`, made on the first call for
// that name and shared by every later one, from any thread.
template <typename Api>
const Api& loaded_api(const std::string& library_name,
                      std::unique_ptr<Api> (*load)(const std::string&)) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Api>> loaded;
  const std::lock_guard lock(mutex);
  auto& api = loaded[library_name];
  if (!api) {
    api = load(library_name);
  }
  return *api;
}

}  // namespace platform
