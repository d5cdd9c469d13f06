// The display modes of a running session ("extended": its virtual monitor beside the desktop,
// "primary": its virtual monitor as the primary monitor, "mirror": the primary monitor shown),
// the staged desktop layout that arranges the monitors for them, giving the primary role back to a
// physical monitor, and the session's position.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "second_screen/display_host.hpp"
#include "second_screen/display_records.hpp"
#include "second_screen/session_records.hpp"

namespace korvanet::second_screen {

// After "DisplaySwitch.exe" before a primary switch, and after the primary-role step of a switch.
inline constexpr std::chrono::milliseconds kDisplaySwitchSettle{500};
inline constexpr std::chrono::milliseconds kPrimarySettle{350};

// Runs "DisplaySwitch.exe /extend" and waits for it; its result does not matter.
void run_display_switch_extend(const DisplayHost& host);

// Moves every entry to its place and primary role in one staged change, then commits it. Nothing
// changes when a current mode cannot be read; stages already accepted stay after a refusal.
Status apply_display_layout(const std::vector<LayoutEntry>& layout, const DisplayHost& host = {});
// Every current monitor in one row from x = 0, the named one first and primary, then the current
// primary, then the others from left to right (top to bottom at equal x).
Result<std::vector<LayoutEntry>> layout_with_primary(const std::string& device_name, const DisplayHost& host = {});
std::vector<LayoutEntry> current_display_layout(const std::vector<DisplayRecord>& records);

// Gives the primary role to the first monitor whose label does not name the product, using the
// arrangement saved before the session became primary when that one made it primary.
Status make_physical_monitor_primary(DisplaySession& session, const DisplayHost& host = {});

// The one reading of a requested mode: trimmed of white space, ASCII letters lowered. The
// one-primary rule and the switch both go by it.
std::string display_mode_word(std::string_view mode);

// Switches the session to "extended", "primary" or "mirror" (read by display_mode_word); its new status.
Result<SecondScreenStatus> apply_display_mode(DisplaySession& session, const std::string& mode,
                                              const DisplayHost& host = {});

// End of a session: a button its touches hold goes up, its streamer stops, a primary session gives
// the role back, its controller record goes, its status reads inactive and its position is
// cleared. Failures are only logged.
void restore_primary_display(DisplaySession& session, const DisplayHost& host = {});

// At start-up: when the first virtual monitor was left primary, a physical monitor becomes primary.
void recover_primary_display(const DisplayHost& host = {});

// Records the device's origin; in extended mode it is also the status origin.
void store_session_position(DisplaySession& session, std::int32_t x, std::int32_t y);
std::optional<std::pair<std::int32_t, std::int32_t>> read_session_position(DisplaySession& session);

}  // namespace korvanet::second_screen
