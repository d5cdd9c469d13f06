// How the process takes the signals the operating system raises on its own account.
#pragma once

namespace korvanet::platform {

// A write to a pipe or socket whose reader has gone fails with an error instead of ending the
// process (standard output closed by `| head`, a peer that left). Called first by the process
// entry; children started through child_process.hpp get the default back.
void ignore_broken_pipes();

}  // namespace korvanet::platform
