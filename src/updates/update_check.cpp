#include "updates/update_check.hpp"

#include "net/https/https_client.hpp"
#include "platform/environment.hpp"

// Settings of the build (src/CMakeLists.txt).
#ifndef KORVANET_APP_VERSION
#define KORVANET_APP_VERSION "0.0.0"
#endif
#ifndef KORVANET_MAKER_SITE
#define KORVANET_MAKER_SITE "https://korvanet.app"
#endif

namespace korvanet::updates {

std::string_view app_version() { return KORVANET_APP_VERSION; }

std::string manifest_address() {
  if (auto configured = platform::env_var("KORVANET_UPDATE_MANIFEST_URL"); configured && !configured->empty()) {
    return *configured;
  }
  return std::string(KORVANET_MAKER_SITE) + "/desktop-release.json";
}

boost::asio::awaitable<Result<DesktopUpdateStatus>> check_for_update(std::string installed, UpdateChannel channel,
                                                                     std::string address) {
  auto parsed = net::parse_https_url(address);
  if (!parsed) co_return fail("could not initialize update check: the manifest address is not an https address");
  net::HttpsRequest request{*parsed,
                            {{"accept", "application/json"}, {"user-agent", "Korvanet/" + installed}},
                            std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateCheckLimit),
                            kManifestByteLimit};
  auto get = net::https_get(net::verifying_client_context(), std::move(request));
  const net::HttpsAnswer answer = co_await std::move(get);
  if (!answer.answered) co_return fail("could not retrieve update information: " + answer.error);
  if (answer.status >= 400 && answer.status <= 599) {
    co_return fail("update service returned an error: HTTP status " + net::status_text(answer.status));
  }
  if (answer.body_too_large) co_return fail("update information is unexpectedly large");
  if (!answer.body_read) co_return fail("could not read update information: " + answer.body_error);
  co_return check_update_manifest(installed, channel, answer.body);
}

}  // namespace korvanet::updates
