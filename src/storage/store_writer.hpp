// The writer of one stored file: saves of that file run one at a time, and the disk write itself
// runs with the data's lock released, so readers of the live data never wait on the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/guarded.hpp"
#include "common/result.hpp"

namespace korvanet::server {

// What one save stores: the whole file text and the version of the stored data it was built from.
struct StoreDraft {
  std::string text;
  std::uint64_t version = 0;
};

using WriteStoreText = std::function<Status(const std::string& text)>;

// Lock order: "<name> lock" is taken before "state lock" and held for a whole save. Call save from
// a thread that may block (the blocking pool or the desktop UI's command thread).
class StoreWriter {
 public:
  // `stand_in`, when given, replaces the disk write of every save (tests).
  explicit StoreWriter(std::string name, WriteStoreText stand_in = {});
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // 1. the writer lock; 2. under the state's lock `draft(value)`: an error ends the save with it,
  // none means nothing to store (then `finish(value, Status{})` runs at once under the same lock);
  // 3. `write(text)` with the state's lock released; 4. under the state's lock again, when
  // `version(value)` still equals the draft's, `finish(value, written)` gives the result. A version
  // that moved means the data changed without this writer: the save starts over from step 2, so the
  // file never keeps a deck or registry older than the live one. `draft` may thus run more than once.
  template <class T, class Draft, class Version, class Finish>
  Status save(Guarded<T>& state, const WriteStoreText& write, Draft&& draft, Version&& version, Finish&& finish) {
    auto serial = lock_.lock();
    if (!serial) return fail(serial.error());
    for (;;) {
      StoreDraft drafted;
      {
        auto guard = state.lock();
        if (!guard) return fail(guard.error());
        Result<std::optional<StoreDraft>> made = draft(**guard);
        if (!made) return fail(made.error());
        if (!*made) return finish(**guard, Status{});
        drafted = std::move(**made);
      }
      Status written = stand_in_ ? stand_in_(drafted.text) : write(drafted.text);
      if (written) ++**serial;
      auto guard = state.lock();
      if (!guard) return fail(guard.error());
      if (version(**guard) == drafted.version) return finish(**guard, std::move(written));
    }
  }

  // How many writes succeeded so far; for tests.
  std::uint64_t writes();

 private:
  Guarded<std::uint64_t> lock_;  // the number of successful writes
  WriteStoreText stand_in_;
};

}  // namespace korvanet::server
