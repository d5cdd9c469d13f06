#include "server/asset_routes.hpp"

#include <gtest/gtest.h>

#include "imaging/image.hpp"
#include "net/http/route_table.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::server {
namespace {

using nlohmann::json;

class AssetRoutesTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    auto& s = locked();
    s.paired_devices["good"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}};
    s.assets["stored.png"] = StoredAsset{"image/png", bytes_of("not an image")};
  }
  static SharedBytes bytes_of(const std::string& text) {
    return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  }
  HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = "GET";
    r.target = target;
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    headers.emplace_back("host", "127.0.0.1:4177");
    r.headers = std::move(headers);
    r.peer_ip = "127.0.0.1";
    r.peer_is_loopback = true;
    return table.handle(std::move(r));
  }
  bool stored(const std::string& id) {
    return app.state->with([&](ServerState& s) { return s.assets.contains(id); }).value();
  }
  RouteTable table = [this] {
    RouteTable t;
    add_asset_routes(t, app, Listener::main);
    return t;
  }();
};

TEST_F(AssetRoutesTest, TokenRules) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"/assets/stored.png", {}, 401},
      {"/assets/stored.png?token=bad", {}, 401},
      {"/assets/stored.png?token=good", {}, 200},
      {"/assets/stored.png?token=bad", {{"authorization", "Bearer good"}}, 200},  // the header decides
      {"/assets/stored.png?token=good", {{"authorization", "Bearer bad"}}, 401},
      {"/assets/stored.png?token=good", {{"authorization", "bearer bad"}}, 200},  // not a bearer header
      {"/assets/stored.png?token=good", {{"authorization", "Bearer bad\x80"}}, 200},
      {"/assets/stored.png", {{"authorization", "Bearer "}}, 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get(c.target, c.headers).status, c.status) << c.target;
    EXPECT_EQ(get(c.target.substr(0, c.target.find('?')) + "/blackberry" +
                      (c.target.find('?') == std::string::npos ? "" : c.target.substr(c.target.find('?'))),
                  c.headers)
                  .status,
              c.status == 200 ? 415u : c.status)
        << c.target;
  }
  const auto refused = get("/assets/stored.png");
  EXPECT_TRUE(refused.body.empty());
}

TEST_F(AssetRoutesTest, StoredBytesComeBackAsStored) {
  const auto reply = get("/assets/stored.png?token=good");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "image/png");
  EXPECT_EQ(reply.body, "not an image");
  EXPECT_EQ(reply.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "private, max-age=86400"}}));
  locked().assets["odd"] = StoredAsset{"image/png\r\nX: y", bytes_of("x")};
  EXPECT_EQ(get("/assets/odd?token=good").status, 500u);
}

// Answers "found-*.png" ids with their name as bytes and counts what it was asked.
class FakeFallback final : public AssetFallback {
 public:
  std::optional<StoredAsset> load(const std::string& id) const override {
    asked.push_back(id);
    if (!id.starts_with("found-")) return std::nullopt;
    return StoredAsset{"image/png", std::make_shared<const std::vector<std::uint8_t>>(id.begin(), id.end())};
  }
  mutable std::vector<std::string> asked;
};

TEST_F(AssetRoutesTest, AnIdNotStoredIsAskedOfTheFallbackOnceAndStored) {
  EXPECT_EQ(get("/assets/found-x.png?token=good").status, 404u) << "no fallback installed";
  auto fallback = std::make_shared<FakeFallback>();
  ASSERT_TRUE(app.subsystems->provide<AssetFallback>(fallback));

  EXPECT_EQ(get("/assets/found-x.png/blackberry?token=good").status, 404u);  // the store only
  const auto reply = get("/assets/found-x.png?token=good");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "image/png");
  EXPECT_EQ(reply.body, "found-x.png");
  EXPECT_TRUE(stored("found-x.png"));
  EXPECT_EQ(get("/assets/found-x.png?token=good").body, "found-x.png");
  EXPECT_EQ(get("/assets/found-x.png/blackberry?token=good").status, 415u);

  const auto missing = get("/assets/missing.png?token=good");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(json::parse(missing.body), (json{{"error", "asset_not_found"}}));
  EXPECT_EQ(get("/assets/found-y.png?token=bad").status, 401u);
  EXPECT_EQ(get("/assets/stored.png?token=good").status, 200u);
  EXPECT_EQ(fallback->asked, (std::vector<std::string>{"found-x.png", "missing.png"}));
  EXPECT_FALSE(stored("missing.png"));
}

// A 300 x 150 picture: red columns 0-74, green 75-224, blue 225-299.
std::vector<std::uint8_t> banded_png() {
  auto image = imaging::Image::blank(300, 150, 3, 8);
  for (std::uint32_t y = 0; y < 150; ++y) {
    for (std::uint32_t x = 0; x < 300; ++x) {
      const std::size_t at = (std::size_t{y} * 300 + x) * 3;
      image.data[at + (x < 75 ? 0 : x < 225 ? 1 : 2)] = 255;
    }
  }
  return imaging::encode_png(image).value();
}

TEST_F(AssetRoutesTest, BlackberryFormCoversTheSquareAndKeepsTheMiddle) {
  const auto png = banded_png();
  locked().assets["artwork-01"] = StoredAsset{"image/png", std::make_shared<const std::vector<std::uint8_t>>(png)};
  const auto reply = get("/assets/artwork-01/blackberry", {{"authorization", "Bearer good"}});
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "image/png");
  EXPECT_EQ(reply.headers.at(0).second, "private, max-age=86400");
  const std::vector<std::uint8_t> body(reply.body.begin(), reply.body.end());
  const auto image = imaging::decode_png(body).value();
  ASSERT_EQ(image.width, 96u);
  ASSERT_EQ(image.height, 96u);
  EXPECT_EQ(image.channels, 3u);  // the decoded pixel format
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * 96 + x) * 3;
    return std::array<int, 3>{image.data[at], image.data[at + 1], image.data[at + 2]};
  };
  // Scaled to 192 x 96, the green band is columns 48-143: the middle square is green, with only the
  // filter's reach of the red and blue bands at its edges.
  for (std::uint32_t y : {0u, 50u, 95u}) {
    for (std::uint32_t x = 8; x < 88; ++x) EXPECT_EQ(pixel(x, y), (std::array<int, 3>{0, 255, 0})) << x;
  }
  EXPECT_GT(pixel(0, 10)[0], 0);
  EXPECT_GT(pixel(95, 10)[2], 0);
  EXPECT_LT(pixel(0, 10)[0], 128);
}

TEST(BlackberryThumbnail, OtherFormatsAndRefusals) {
  EXPECT_FALSE(blackberry_thumbnail_png(std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a', 1}));
  EXPECT_FALSE(blackberry_thumbnail_png(std::vector<std::uint8_t>{}));
  // A tall grey picture with alpha: rows are cut, the format is kept.
  auto tall = imaging::Image::blank(10, 40, 2, 8);
  for (std::size_t i = 0; i < tall.data.size(); ++i) tall.data[i] = i % 2 ? 255 : 77;
  const auto png = blackberry_thumbnail_png(imaging::encode_png(tall).value());
  ASSERT_TRUE(png);
  const auto image = imaging::decode_png(*png).value();
  EXPECT_EQ(image.width, 96u);
  EXPECT_EQ(image.height, 96u);
  EXPECT_EQ(image.channels, 2u);
  EXPECT_EQ(image.data[0], 77);
}

}  // namespace
}  // namespace korvanet::server
