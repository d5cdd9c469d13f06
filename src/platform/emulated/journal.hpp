// The emulated desktop's journal: every effect it receives, one JSON object per line, appended to
// the file named by KORVANET_EMULATION_JOURNAL (nothing is written when it is unset).
#pragma once

#include <nlohmann/json.hpp>

namespace korvanet::platform::emulated {

// Appends {"effect": name, ...fields} as one line.
void journal(const char* effect, nlohmann::json fields = nlohmann::json::object());
// Whether lines are written: a caller on a hot path builds its fields only then.
bool journal_enabled();

}  // namespace korvanet::platform::emulated
