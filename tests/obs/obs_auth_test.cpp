#include "obs/obs_auth.hpp"

#include <gtest/gtest.h>

namespace korvanet::obs {
namespace {

// The protocol documentation's example: password "supersecretpassword" with the challenge and
// salt of its Hello. (Its Identify sample carries another string; it was not made from these.)
TEST(ObsAuthResponse, ReproducesTheProtocolDocumentationsExample) {
  const std::string response =
      obs_auth_response("supersecretpassword",
                        "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=", "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=");
  EXPECT_EQ(response, "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

TEST(ObsAuthResponse, IsAlways44CharactersAndDependsOnEveryPart) {
  const std::string base = obs_auth_response("pw", "salt", "challenge");
  EXPECT_EQ(base.size(), 44u);
  EXPECT_EQ(obs_auth_response("", "", "").size(), 44u);
  EXPECT_NE(obs_auth_response("pW", "salt", "challenge"), base);
  EXPECT_NE(obs_auth_response("pw", "salT", "challenge"), base);
  EXPECT_NE(obs_auth_response("pw", "salt", "challengE"), base);
  // UTF-8 texts are joined as bytes.
  EXPECT_EQ(obs_auth_response("p\xc3\xa4", "s", "c").size(), 44u);
}

}  // namespace
}  // namespace korvanet::obs
