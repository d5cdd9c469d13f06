#include <gtest/gtest.h>
#include <sys/stat.h>

#include "deck/deck_icons.hpp"
#include "deck/store.hpp"
#include "net/http/route_table.hpp"
#include "server/asset_routes.hpp"
#include "support/pipe_guard.hpp"
#include "support/server_fixture.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::deck {
namespace {

using nlohmann::json;
using server::HttpReply;
using server::ServerState;

// The asset route with the deck's icon folder behind it, as the composition root installs it.
class IconAssetsTest : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    locked().paired_devices["good"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}};
    ASSERT_TRUE(install_deck_icon_assets(app));
    server::add_asset_routes(table, app, server::Listener::main);
  }
  HttpReply get(const std::string& target) {
    server::HttpRequest r;
    r.method = "GET";
    r.target = target;
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.headers = {{"host", "127.0.0.1:4177"}};
    r.peer_ip = "127.0.0.1";
    r.peer_is_loopback = true;
    return table.handle(std::move(r));
  }
  std::filesystem::path icons() {
    std::filesystem::create_directories(dir / kDeckIconsFolderName);
    return dir / kDeckIconsFolderName;
  }
  bool stored(const std::string& id) {
    return app.state->with([&](ServerState& s) { return s.assets.contains(id); }).value();
  }
  server::RouteTable table;
};

TEST_F(IconAssetsTest, CustomIconFilesAreLoadedOnDemandAndStored) {
  korvanet::testing::write_text(icons() / "app-icon-x.png", "icon bytes");
  EXPECT_EQ(get("/assets/app-icon-x.png/blackberry?token=good").status, 404u);  // the store only
  const auto reply = get("/assets/app-icon-x.png?token=good");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "image/png");
  EXPECT_EQ(reply.body, "icon bytes");
  EXPECT_TRUE(stored("app-icon-x.png"));
  EXPECT_EQ(get("/assets/app-icon-x.png/blackberry?token=good").status, 415u);
}

TEST_F(IconAssetsTest, AnIconThatIsNoRegularFileWithinTheBoundIsNotFound) {
  ASSERT_EQ(::mkfifo((icons() / "app-icon-pipe.png").c_str(), 0600), 0);
  std::filesystem::create_symlink("/proc/self/pagemap", icons() / "app-icon-endless.png");
  for (const std::string id : {"app-icon-pipe.png", "app-icon-endless.png"}) {
    const auto reply = korvanet::testing::without_waiting_on(icons() / "app-icon-pipe.png",
                                                             [&] { return get("/assets/" + id + "?token=good"); });
    EXPECT_EQ(reply.status, 404u) << id;
  }
  EXPECT_TRUE(locked().assets.empty());
}

TEST_F(IconAssetsTest, NamesThatCouldLeaveTheIconFolderAreNeverRead) {
  // Files of those names exist where a careless join would find them.
  korvanet::testing::write_text(icons() / "app-icon-..png", "x");
  korvanet::testing::write_text(icons() / "app-icon-x.PNG", "x");
  korvanet::testing::write_text(icons() / "app-icon-a\\b.png", "x");
  std::filesystem::create_directories(icons() / "app-icon-a");
  korvanet::testing::write_text(icons() / "app-icon-a" / "b.png", "x");
  korvanet::testing::write_text(dir / "app-icon-up.png", "x");
  for (const std::string id : {"app-icon-..png", "app-icon-x.PNG", "app-icon-a%5Cb.png", "app-icon-a%2Fb.png",
                               "app-icon-..%2Fapp-icon-up.png", "missing", "app-icon-none.png"}) {
    const auto reply = get("/assets/" + id + "?token=good");
    EXPECT_EQ(reply.status, 404u) << id;
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(json::parse(reply.body), (json{{"error", "asset_not_found"}})) << id;
    const auto bb = get("/assets/" + id + "/blackberry?token=good");
    EXPECT_EQ(bb.status, 404u);
    EXPECT_TRUE(bb.body.empty());
  }
  EXPECT_TRUE(locked().assets.empty());
}

}  // namespace
}  // namespace korvanet::deck
