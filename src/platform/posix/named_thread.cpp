#include "platform/named_thread.hpp"

#include <pthread.h>

#include <system_error>

namespace korvanet::platform {

namespace {
thread_local std::string t_name = "unnamed";
}

void name_current_thread(std::string name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  t_name = std::move(name);
}

Result<std::thread> spawn_named_thread(std::string name, std::move_only_function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      name_current_thread(std::move(name));
      body();
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

const std::string& current_thread_name() { return t_name; }

}  // namespace korvanet::platform
