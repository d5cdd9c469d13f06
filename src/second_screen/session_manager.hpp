// The operations on second-screen sessions: start (at most two at a time, a device's new start
// replacing its earlier session), stop, video refresh, position, mode change, and the clean-up of
// every session at exit.
//
// Starts, stops, mode changes and the exit clean-up run one at a time under "Display start lock",
// which is taken before "Display session lock". "Display session lock" itself is held only to
// look up, insert or remove sessions, never across a start's waits, so touches, status reads and
// count polls answer while a start waits for its monitor. Every operation here may block for
// seconds: callers on the runtime run them on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "second_screen/display_host.hpp"
#include "second_screen/session_records.hpp"

namespace korvanet::second_screen {

// Refreshes closer together than this restart nothing.
inline constexpr std::chrono::milliseconds kRefreshInterval{500};

Result<SecondScreenStatus> start_second_screen(const std::string& key, const DisplayStartRequest& request,
                                               const DisplayHost& host = {});
// The stopped session's status (inactive); none when there was none or the lock is poisoned.
std::optional<SecondScreenStatus> stop_second_screen_session(const std::string& key, const DisplayHost& host = {});
// The same, only while `session` is still the key's session (a later start's session is kept).
std::optional<SecondScreenStatus> stop_second_screen_session_if(const std::string& key,
                                                                const std::shared_ptr<DisplaySession>& session,
                                                                const DisplayHost& host = {});
Result<SecondScreenStatus> refresh_second_screen_video(const std::string& key, const DisplayHost& host = {});
bool set_second_screen_position(const std::string& key, std::int32_t x, std::int32_t y);
Result<SecondScreenStatus> change_second_screen_mode(const std::string& key, const std::string& mode,
                                                     const DisplayHost& host = {});
void shutdown_second_screen(const DisplayHost& host = {});

// Takes a virtual monitor out of the desktop; nothing when it is not active.
Status detach_virtual_display(std::uint32_t display_id, const DisplayHost& host = {});

// The key's session, if any.
std::shared_ptr<DisplaySession> find_second_screen_session(const std::string& key);

}  // namespace korvanet::second_screen
