// One arrangement shared by linked computers: each change goes to every neighbour, a received one
// is localized, merged and stored when it differs, then passed on; an unchanged result ends the wave.
// apply_shared_layout writes a file: call it from the blocking pool, without "computer update".
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "computers/links/handles.hpp"

namespace korvanet::computers {

inline constexpr const char* kSharedLayoutNotConnected = "Shared arrangement did not come from a connected computer";
inline constexpr double kLayoutEqualityTolerance = 1e-6;

void broadcast_computer_layout(const ComputerLinkRuntime& runtime, const std::optional<std::string>& excluded);
void publish_computer_layout(const ComputerLinkRuntime& runtime);
// Merges a received layout under "computer update" (taken here), the file written with it released.
// `still_sender`, when given, runs first under it: false drops the layout quietly and answers
// false. The error is the reason the layout was refused.
Result<bool> apply_shared_layout(const ComputerLinkRuntime& runtime, const std::string& sender_id,
                                 const std::string& sender_name, std::span<const ComputerPlacement> placements,
                                 const std::function<Result<bool>()>& still_sender = {});
// True when every placement names a computer known here (saved link, inbound, relayed, or already
// in the arrangement).
Result<bool> check_layout_computers(const ComputerLinkRuntime& runtime, std::span<const ComputerPlacement> placements);

}  // namespace korvanet::computers
