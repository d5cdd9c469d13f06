#include "server/asset_routes.hpp"

#include <cmath>

#include "common/diagnostics.hpp"
#include "common/text.hpp"
#include "hub/companion_state.hpp"
#include "imaging/image.hpp"

namespace korvanet::server {

namespace {

constexpr const char* kCacheControl = "private, max-age=86400";

bool is_paired(const ServerState& state, const RouteInput& input) {
  return input.token && state.paired_devices.contains(*input.token);
}

HttpReply image_reply(const std::string& content_type, const std::vector<std::uint8_t>& bytes) {
  HttpReply reply{200, content_type, std::string(bytes.begin(), bytes.end()), {}};
  reply.headers.emplace_back("Cache-Control", kCacheControl);
  return reply;
}

}  // namespace

HttpReply asset_route(const AppState& app, const RouteInput& input) {
  const std::string& id = input.asset_id;
  const auto fallback = app.subsystems->find<AssetFallback>();
  std::optional<StoredAsset> found;
  {
    auto guard = app.state->lock();
    if (!guard) {
      log_line(guard.error());
      return HttpReply::empty(500);
    }
    ServerState& state = **guard;
    if (!is_paired(state, input)) {
      log_line("[asset] unauthorized request for " + id);
      return HttpReply::empty(401);
    }
    if (auto it = state.assets.find(id); it != state.assets.end()) {
      found = it->second;
    } else if (auto loaded = fallback ? fallback->load(id) : std::nullopt) {
      state.assets[id] = *loaded;
      found = std::move(loaded);
    }
  }
  if (!found || !found->bytes) {
    log_line("[asset] asset not found for " + id);
    return HttpReply::error(404, "asset_not_found");
  }
  if (!is_visible_ascii_or_tab(found->content_type)) return HttpReply::empty(500);
  return image_reply(found->content_type, *found->bytes);
}

HttpReply blackberry_asset_route(const AppState& app, const RouteInput& input) {
  SharedBytes bytes;
  {
    auto guard = app.state->lock();
    if (!guard) {
      log_line(guard.error());
      return HttpReply::empty(500);
    }
    if (!is_paired(**guard, input)) return HttpReply::empty(401);
    const auto it = (*guard)->assets.find(input.asset_id);
    if (it == (*guard)->assets.end() || !it->second.bytes) return HttpReply::empty(404);
    bytes = it->second.bytes;
  }
  // Decoding and resampling run without the lock; the route itself runs on the blocking pool.
  auto png = blackberry_thumbnail_png(*bytes);
  if (!png) return HttpReply::empty(415);
  return image_reply("image/png", *png);
}

std::optional<std::vector<std::uint8_t>> blackberry_thumbnail_png(std::span<const std::uint8_t> bytes) {
  auto image = imaging::decode_image(bytes);
  if (!image) return std::nullopt;
  const double side = kBlackberryIconSize;
  const double factor = std::max(side / image->width, side / image->height);
  const auto [width, height] = imaging::scaled_size(*image, factor);
  const imaging::Image resized = imaging::resize_lanczos3(*image, width, height);
  const std::uint32_t crop_width = std::min(width, kBlackberryIconSize);
  const std::uint32_t crop_height = std::min(height, kBlackberryIconSize);
  // Relatively taller than the square: keep the width and cut rows; otherwise cut columns.
  const bool taller = static_cast<double>(height) / width > 1.0;
  const std::uint32_t x = taller ? 0 : (width - crop_width) / 2;
  const std::uint32_t y = taller ? (height - crop_height) / 2 : 0;
  auto png = imaging::encode_png(imaging::crop(resized, x, y, crop_width, crop_height));
  if (!png) return std::nullopt;
  return std::move(*png);
}

void add_asset_routes(RouteTable& table, const AppState& state, Listener) {
  // Icons may be read from disk and thumbnails are encoded: on the blocking pool.
  const RouteOptions options{.token = TokenRule::header_first, .blocking = true};
  table.add_route("GET", "/assets/{asset_id}", options, with_state(state, asset_route));
  table.add_route("GET", "/assets/{asset_id}/blackberry", options, with_state(state, blackberry_asset_route));
}

}  // namespace korvanet::server
