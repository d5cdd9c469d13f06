#include "deck/deck_icons.hpp"

#include <cmath>
#include <filesystem>

#include "deck/store.hpp"
#include "imaging/image.hpp"
#include "platform/config_dir.hpp"
#include "platform/directories.hpp"
#include "platform/files.hpp"
#include "security/transport_identity.hpp"
#include "server/asset_routes.hpp"
#include "storage/atomic_file.hpp"

namespace korvanet::deck {

bool is_acceptable_icon_id(std::string_view id) {
  return id.size() >= 9 && id.starts_with("app-icon-") && id.ends_with(".png") &&
         id.find_first_of("/\\") == std::string_view::npos && id.find("..") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::string content_icon_id(std::span<const std::uint8_t> png) {
  const std::string digest = security::sha256_hex(std::vector<std::uint8_t>(png.begin(), png.end()));
  return "app-icon-" + digest.substr(0, 24) + ".png";
}

Result<std::vector<std::uint8_t>> render_deck_icon(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxIconInputBytes) return fail("application icon is empty or too large");
  auto decoded = decode_icon_png(bytes);
  if (!decoded) return fail("application icon could not be decoded: " + decoded.error());
  if (decoded->width > kMaxIconSourceSide || decoded->height > kMaxIconSourceSide) {
    return fail("application icon dimensions are too large");
  }
  const double side = kDeckIconSize;
  const double factor = std::min(side / decoded->width, side / decoded->height);
  const auto [width, height] = imaging::scaled_size(*decoded, factor);
  const imaging::Image picture = imaging::to_rgba8(imaging::resize_area_average(*decoded, width, height));

  // Blending over fully transparent pixels leaves the picture's own pixels; a pixel without any
  // opacity stays all zero.
  imaging::Image canvas = imaging::Image::blank(kDeckIconSize, kDeckIconSize, 4, 8);
  const std::uint32_t left = (kDeckIconSize - width) / 2;
  const std::uint32_t top = (kDeckIconSize - height) / 2;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* from = &picture.data[(std::size_t{y} * width + x) * 4];
      if (from[3] == 0) continue;
      std::copy(from, from + 4, &canvas.data[((std::size_t{top} + y) * kDeckIconSize + left + x) * 4]);
    }
  }
  auto png = imaging::encode_png(canvas);
  if (!png) return fail("application icon could not be encoded: " + png.error());
  return std::move(*png);
}

Result<std::string> store_custom_deck_icon(const server::AppState& app, std::span<const std::uint8_t> bytes,
                                           const std::optional<std::string>& requested_id) {
  auto png = render_deck_icon(bytes);
  if (!png) return fail(png.error());
  const std::string id = requested_id && is_acceptable_icon_id(*requested_id) ? *requested_id : content_icon_id(*png);
  const auto folder = deck_icons_dir(platform::config_dir());
  if (!folder) return fail("configuration directory unavailable");
  if (auto made = platform::create_private_directories(*folder); !made) {
    return fail("could not create deck icon directory: " + made.error().message());
  }
  if (auto written = security::write_file_atomically(*folder / id, std::span<const std::uint8_t>(*png)); !written) {
    return fail("could not save deck icon: " + written.error());
  }
  auto stored = app.state->with([&](server::ServerState& s) {
    s.assets[id] = server::StoredAsset{"image/png", std::make_shared<const std::vector<std::uint8_t>>(std::move(*png))};
  });
  if (!stored) return fail(stored.error());
  return id;
}

Result<std::string> store_application_icon(const server::AppState& app, std::span<const std::uint8_t> bytes) {
  return store_custom_deck_icon(app, bytes, std::nullopt);
}

namespace {

class IconFolderAssets final : public server::AssetFallback {
 public:
  std::optional<server::StoredAsset> load(const std::string& id) const override {
    if (!is_acceptable_icon_id(id)) return std::nullopt;
    const auto folder = deck_icons_dir();
    if (!folder) return std::nullopt;
    // Read under "state lock": a pipe or a runaway file in the folder must neither wait nor grow.
    auto bytes = platform::read_regular_file(*folder / id, kMaxIconFileBytes);
    if (!bytes) return std::nullopt;
    return server::StoredAsset{"image/png", std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes))};
  }
};

}  // namespace

Status install_deck_icon_assets(const server::AppState& app) {
  return app.subsystems->provide<server::AssetFallback>(std::make_shared<IconFolderAssets>());
}

}  // namespace korvanet::deck
