#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/platform.hpp"

// How the HTTPS clients reach the library they are built on (libcurl, or
// WinHTTP on Windows): loaded by name at the first request, through the
// platform's safe search, and kept for the rest of the process.
namespace update {

// Looks up functions in the library `library_name`, loaded on construction.
// After the first failure (the library or a function missing) further
// look-ups do nothing and error() names that failure.
class LibraryFunctions {
 public:
  explicit LibraryFunctions(const std::string& library_name) {
    // Never unloaded: requests of later tasks call into it until the process
    // ends.
    auto loaded = common::load_library(library_name);
    if (loaded) {
      library_ = *loaded;
    } else {
      error_ = loaded.error().message;
    }
  }

  // Sets `function` to the library's `name`.
  template <typename Function>
  LibraryFunctions& get(const char* name, Function& function) {
    if (!error_.empty()) {
      return *this;
    }
    auto symbol = common::library_symbol(library_, name);
    if (!symbol) {
      error_ = symbol.error().message;
      return *this;
    }
    function = reinterpret_cast<Function>(*symbol);
    return *this;
  }

  void* library() const { return library_; }
  // Empty while every look-up succeeded.
  const std::string& error() const { return error_; }

 private:
  void* library_ = nullptr;
  std::string error_;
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

}  // namespace update
