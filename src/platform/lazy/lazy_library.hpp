// System libraries that only some subsystems use (the second screen's encoder, the X screen, USB
// cables) are opened on their first use instead of at the program's start. The program keeps
// calling them by their own names: stubs of the same names, beside this file, look each function up
// once in the library opened here and call it. The sanitizer builds link the libraries instead.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

namespace korvanet::platform::lazy {

class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The library's own definition of `name` (never a stub's), or null when the library does not load
  // (said once on standard error) or has no such name. The library stays loaded until the end.
  void* symbol(const char* name) {
    std::call_once(opened_, [this] {
      handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
      if (handle_ == nullptr) std::fprintf(stderr, "[korvanet] %s did not load: %s\n", soname_, ::dlerror());
    });
    return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
  }

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
};

template <class Function>
Function entry(LazyLibrary& library, const char* name) {
  return reinterpret_cast<Function>(library.symbol(name));
}

}  // namespace korvanet::platform::lazy

// The body of a stub: `function` from `library`, looked up on the first call; `fallback` when the
// library is missing, else the library's answer to `arguments` (in parentheses).
#define KORVANET_LAZY_CALL(library, function, fallback, arguments)                                              \
  static const auto lazy_function = ::korvanet::platform::lazy::entry<decltype(&function)>(library, #function); \
  if (lazy_function == nullptr) return fallback;                                                                \
  return lazy_function arguments
