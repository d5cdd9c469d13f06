// Pairing this desktop with another desktop whose pairing window is open: its metadata over plain
// HTTP on 4177 (the security code the user typed is what binds it to the other screen), the PIN
// confirmed over TLS on 4180 pinned to the announced certificate, and the issued token kept as a
// saved link. Every input is checked before any request; nothing is stored before the last step.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "computers/stores/link_store.hpp"

namespace korvanet::computers {

inline constexpr std::uint16_t kPairingMetadataPort = 4177;
// A pairing reply is a few hundred bytes; anything far larger is not one.
inline constexpr std::size_t kPairingReplyLimit = 64 * 1024;

// The summary of the stored link, or the text the page shows; `own_id` is this desktop's id. Runs
// on the async runtime; the probing and the file write go to its blocking pool.
boost::asio::awaitable<Result<ComputerLinkSummary>> pair_with_computer(ComputerLinkStore links, std::string address,
                                                                       std::string pin, std::string security_code,
                                                                       std::string own_id);

}  // namespace korvanet::computers
