// The asset routes: stored images by asset id (track artwork, deck and application icons), whole
// or as the 96 x 96 PNG served to BlackBerry devices. Both need a paired device's token.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hub/companion_state.hpp"
#include "net/http/http_reply.hpp"
#include "net/http/http_request.hpp"
#include "server/server_start.hpp"

namespace korvanet::server {

inline constexpr std::uint32_t kBlackberryIconSize = 96;

// What a subsystem can read for an asset id the store does not hold yet (the deck's custom icon
// files), provided through `Subsystems`; none when it has no such asset. Called under "state lock".
class AssetFallback {
 public:
  virtual ~AssetFallback() = default;
  virtual std::optional<StoredAsset> load(const std::string& id) const = 0;
};

// GET "/assets/{asset_id}" and GET "/assets/{asset_id}/blackberry" on both listeners, behind the
// gate; the token is read header first, an id that is not UTF-8 once decoded is refused (400).
void add_asset_routes(RouteTable& table, const AppState& state, Listener listener);

// GET "/assets/{asset_id}": the stored bytes; an id not stored yet is asked of the provided
// `AssetFallback`, and what it finds is stored.
HttpReply asset_route(const AppState& state, const RouteInput& input);
// GET "/assets/{asset_id}/blackberry": the stored image scaled to cover 96 x 96 and centre-cropped.
HttpReply blackberry_asset_route(const AppState& state, const RouteInput& input);

// The image scaled with Lanczos-3 to cover the square, cropped to its middle, as PNG in the decoded
// pixel format; none when the bytes are no decodable image or the encoding fails.
std::optional<std::vector<std::uint8_t>> blackberry_thumbnail_png(std::span<const std::uint8_t> bytes);

}  // namespace korvanet::server
