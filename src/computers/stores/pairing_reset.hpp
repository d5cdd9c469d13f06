// The server's half of forgetting every computer pairing: every paired device of platform
// "computer" leaves the registry, its file and the server's tables, and the devices are told.
#pragma once

#include "common/result.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::computers {

inline constexpr const char* kPairedRegistryUnreadable =
    "The paired-device registry cannot be read; restore it before resetting computer pairing";

// Under "state lock" (through the paired-device store writer, so the file write itself runs with
// it released): the stored registry checked, the computers removed from every table keyed by their
// tokens, the pending pairing window cancelled, the device list rebuilt, and the file written only
// when it was readable (an unreadable registry is never overwritten). Then, unlocked, each removed
// token's held input and fast lanes released and its revocation announced, and the device list
// broadcast. The memory changes and announcements happen whatever the file's state; the error is
// the check's or the write's text, or a poisoned lock's (nothing then changed).
Status reset_computer_pairing_state(const server::CompanionState& companion);

}  // namespace korvanet::computers
