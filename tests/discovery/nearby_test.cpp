#include "discovery/nearby.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvanet::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kFpUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

mdns::ResolvedService answer(std::string instance, std::vector<std::pair<std::string, std::string>> txt,
                             std::vector<mdns::Ipv4> addresses = {{192, 168, 1, 20}}, std::uint16_t port = 4177) {
  return {instance + "._sablecrest._tcp.local.", port, mdns::txt_from_properties(txt), std::move(addresses)};
}

std::vector<std::pair<std::string, std::string>> good_txt(std::string id = "peer-1", std::string fp = kFp) {
  return {{"id", id}, {"version", "3"}, {"tls", "4180"}, {"fp", fp}};
}

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

TEST(NearbyMerge, SkipsAnswersThatFailAnyCheck) {
  struct Case {
    const char* label;
    mdns::ResolvedService answer;
  };
  auto without = [](std::string key) {
    auto txt = good_txt();
    std::erase_if(txt, [&](const auto& kv) { return kv.first == key; });
    return txt;
  };
  auto with = [](std::string key, std::string value) {
    auto txt = good_txt();
    for (auto& kv : txt) {
      if (kv.first == key) kv.second = value;
    }
    return txt;
  };
  const std::vector<Case> cases = {
      {"no id", answer("A", without("id"))},
      {"no fp", answer("A", without("fp"))},
      {"own id", answer("A", good_txt("self-id"))},
      {"empty id", answer("A", good_txt(""))},
      {"id of 129 bytes", answer("A", good_txt(std::string(129, 'i')))},
      {"version 4", answer("A", with("version", "4"))},
      {"version 3 and a space", answer("A", with("version", "3 "))},
      {"no version", answer("A", without("version"))},
      {"fingerprint of 63", answer("A", good_txt("peer-1", kFp.substr(1)))},
      {"fingerprint with g", answer("A", good_txt("peer-1", "g" + kFp.substr(1)))},
      {"port 4180", answer("A", good_txt(), {{192, 168, 1, 20}}, 4180)},
      {"only a shared address", answer("A", good_txt(), {{100, 64, 1, 2}})},
      {"only public and link-local", answer("A", good_txt(), {{8, 8, 8, 8}, {169, 254, 0, 3}, {172, 32, 0, 1}})},
  };
  for (const auto& c : cases) {
    NearbyTable table;
    merge_nearby_answer(table, c.answer, "self-id");
    EXPECT_TRUE(table.empty()) << c.label;
  }
}

TEST(NearbyMerge, KeepsPrivateAddressesAndTheFirstFingerprint) {
  NearbyTable table;
  merge_nearby_answer(table, answer("  Studio  ", good_txt(), {{10, 0, 0, 7}, {100, 64, 1, 2}, {172, 16, 4, 1}}),
                      "self");
  ASSERT_EQ(table.size(), 1u);
  const NearbyEntry& entry = table.at("peer-1");
  EXPECT_EQ(entry.name, "Studio");
  EXPECT_EQ(entry.fingerprint, kFpUpper);
  EXPECT_EQ(entry.addresses, (std::set<std::uint32_t>{ip(10, 0, 0, 7), ip(172, 16, 4, 1)}));

  // Same fingerprint in other case: merged. Another fingerprint or a new name: addresses ignored.
  merge_nearby_answer(table, answer("Renamed", good_txt("peer-1", kFpUpper), {{192, 168, 0, 9}}), "self");
  merge_nearby_answer(table, answer("Other", good_txt("peer-1", std::string(64, 'e')), {{192, 168, 0, 10}}), "self");
  EXPECT_EQ(entry.name, "Studio");
  EXPECT_EQ(entry.addresses, (std::set<std::uint32_t>{ip(10, 0, 0, 7), ip(172, 16, 4, 1), ip(192, 168, 0, 9)}));
}

TEST(NearbyMerge, CutsLongNamesToTheirFirst120Characters) {
  NearbyTable table;
  std::string accented;
  for (int i = 0; i < 130; ++i) accented += "\xC3\xA9";
  merge_nearby_answer(table, answer(std::string(200, 'n'), good_txt("a")), "self");
  merge_nearby_answer(table, answer(accented, good_txt("b")), "self");
  EXPECT_EQ(table.at("a").name, std::string(120, 'n'));
  EXPECT_EQ(table.at("b").name.size(), 240u);
}

TEST(NearbySummary, PicksTheFastestAnsweringAddress) {
  using Times = std::map<std::uint32_t, std::optional<nanoseconds>>;
  struct Case {
    const char* label;
    Times times;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"fastest wins",
       {{ip(10, 0, 0, 1), milliseconds(30)}, {ip(192, 168, 1, 2), milliseconds(5)}, {ip(172, 16, 0, 1), {}}},
       "192.168.1.2"},
      {"tie by address number",
       {{ip(192, 168, 1, 2), milliseconds(5)}, {ip(10, 0, 0, 9), milliseconds(5)}},
       "10.0.0.9"},
      {"silent addresses never win", {{ip(10, 0, 0, 1), {}}, {ip(10, 0, 0, 2), milliseconds(100)}}, "10.0.0.2"},
      {"none answers", {{ip(10, 0, 0, 1), {}}, {ip(10, 0, 0, 2), {}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    NearbyEntry entry{"Name", kFpUpper, {}};
    for (const auto& [a, t] : c.times) entry.addresses.insert(a);
    std::vector<std::uint32_t> probed;
    auto summary = summarize_nearby_computer("id-1", entry, [&](std::uint32_t a, std::uint16_t port) {
      EXPECT_EQ(port, 4177);
      probed.push_back(a);
      return c.times.at(a);
    });
    EXPECT_EQ(probed.size(), c.times.size()) << c.label;
    if (!c.expected) {
      EXPECT_FALSE(summary) << c.label;
      continue;
    }
    ASSERT_TRUE(summary) << c.label;
    EXPECT_EQ(*summary, (ComputerLinkSummary{"id-1", "Name", *c.expected, kFpUpper})) << c.label;
  }
}

TEST(NearbySummary, SortsByNameBytesAndLeavesOutSilentComputers) {
  NearbyTable table;
  table["1"] = {"beta", "F1", {ip(10, 0, 0, 1)}};
  table["2"] = {"Alpha", "F2", {ip(10, 0, 0, 2)}};
  table["3"] = {"gone", "F3", {ip(10, 0, 0, 3)}};
  table["4"] = {"Zed", "F4", {ip(10, 0, 0, 4)}};
  auto probe = [](std::uint32_t a, std::uint16_t) -> std::optional<nanoseconds> {
    if (a == ip(10, 0, 0, 3)) return std::nullopt;
    return milliseconds(1);
  };
  std::vector<std::string> names;
  for (const auto& s : summarize_nearby_table(table, probe)) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zed", "beta"}));
}

TEST(NearbySummary, JsonKeepsTheDeclaredOrder) {
  EXPECT_EQ(to_json_value(ComputerLinkSummary{"i", "n", "10.0.0.1", "F"}).dump(),
            R"({"id":"i","name":"n","address":"10.0.0.1","fingerprint":"F"})");
}

TEST(NearbyFingerprint, ComparesIgnoringAsciiCase) {
  EXPECT_TRUE(fingerprint_eq_ignore_case(kFp, kFpUpper));
  EXPECT_FALSE(fingerprint_eq_ignore_case(kFp, kFp.substr(1)));
  EXPECT_FALSE(fingerprint_eq_ignore_case(kFp, std::string(64, 'a')));
}

TEST(NearbyAdvertising, OnlyOnTheDefaultPortAndANonLoopbackAddress) {
  const std::vector<std::tuple<std::string, std::uint16_t, bool>> cases = {
      {"0.0.0.0", 4177, true},    {"192.168.1.4", 4177, true}, {"0.0.0.0", 5000, false}, {"127.0.0.1", 4177, false},
      {"127.8.0.1", 4177, false}, {"::1", 4177, false},        {"[::1]", 4177, false},   {"::", 4177, true},
  };
  for (const auto& [address, port, expected] : cases) {
    EXPECT_EQ(should_advertise_mdns(address, port), expected) << address << ":" << port;
  }
}

TEST(NearbyAdvertising, AnnouncesOnRealAdaptersFirst) {
  auto endpoint = [](std::string name) {
    ConnectionEndpoint e;
    e.interface_name = std::move(name);
    return e;
  };
  using List = std::vector<std::string>;
  EXPECT_EQ(advertised_interfaces(
                {endpoint("Ethernet"), endpoint("vEthernet (WSL)"), endpoint("Wi-Fi"), endpoint("Ethernet")}),
            (List{"Ethernet", "Wi-Fi"}));
  EXPECT_EQ(advertised_interfaces({endpoint("Tailscale"), endpoint("Docker")}), (List{"Tailscale"}));
  EXPECT_EQ(advertised_interfaces({}), List{});
}

TEST(NearbyAdvertising, ServiceCarriesTheTxtKeysInOrder) {
  const auto service = nearby_service("0123abcd-rest-of-id", "Studio", kFp);
  EXPECT_EQ(service.instance, "Studio");
  EXPECT_EQ(service.service_type, "_sablecrest._tcp.local.");
  EXPECT_EQ(service.host_name, "sablecrest-0123abcd.local.");
  EXPECT_EQ(service.port, 4177);
  EXPECT_EQ(service.txt, (std::vector<std::pair<std::string, std::string>>{
                             {"id", "0123abcd-rest-of-id"}, {"version", "3"}, {"tls", "4180"}, {"fp", kFp}}));
}

// The responder's answers, from its records.
TEST(MdnsAnswers, AnswersWhatWasAskedWithItsAdditionalRecords) {
  const auto service = nearby_service("0123abcd-id", "Studio", kFp);
  auto records = mdns::service_records(service, {{10, 99, 0, 1}, {192, 168, 5, 5}});
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 5u);  // PTR, SRV, TXT, A, A
  const mdns::Name type = mdns::name_from_dotted("_sablecrest._tcp.local.");
  const mdns::Name instance = {"Studio", "_sablecrest", "_tcp", "local"};
  const mdns::Name host = mdns::name_from_dotted("sablecrest-0123abcd.local.");
  auto ask = [&](mdns::Name name, std::uint16_t type_code) {
    mdns::Message query;
    query.questions = {{std::move(name), type_code}};
    return mdns::answer_query(query, *records, type);
  };
  auto types = [](const std::vector<mdns::Record>& rs) {
    std::vector<std::uint16_t> out;
    for (const auto& r : rs) out.push_back(r.type);
    return out;
  };
  using T = std::vector<std::uint16_t>;
  struct Case {
    const char* label;
    mdns::Message reply;
    T answers;
    T additionals;
  };
  const std::vector<Case> cases = {
      {"PTR of the type", ask(type, mdns::kTypePtr), {mdns::kTypePtr}, {mdns::kTypeSrv, mdns::kTypeTxt, 1, 1}},
      {"type in other case",
       ask(mdns::name_from_dotted("_SABLECREST._tcp.local"), mdns::kTypePtr),
       {12},
       {33, 16, 1, 1}},
      {"SRV of the instance", ask(instance, mdns::kTypeSrv), {33}, {1, 1}},
      {"TXT of the instance", ask(instance, mdns::kTypeTxt), {16}, {}},
      {"ANY of the instance", ask(instance, mdns::kTypeAny), {33, 16}, {1, 1}},
      {"A of the host", ask(host, mdns::kTypeA), {1, 1}, {}},
      {"service enumeration", ask(mdns::name_from_dotted("_services._dns-sd._udp.local."), 12), {12}, {}},
      {"other type", ask(mdns::name_from_dotted("_http._tcp.local."), 12), {}, {}},
      {"AAAA of the host", ask(host, mdns::kTypeAaaa), {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(types(c.reply.answers), c.answers) << c.label;
    EXPECT_EQ(types(c.reply.additionals), c.additionals) << c.label;
    if (!c.reply.answers.empty()) {
      EXPECT_TRUE(c.reply.is_response()) << c.label;
      EXPECT_TRUE(mdns::encode_message(c.reply)) << c.label;
    }
  }
  mdns::Message response = ask(type, mdns::kTypePtr);
  EXPECT_TRUE(mdns::answer_query(response, *records, type).answers.empty()) << "responses are never answered";
}

TEST(MdnsAnswers, RefusesServicesDnsCannotCarry) {
  EXPECT_FALSE(mdns::service_records(nearby_service("id", std::string(64, 'n'), kFp), {}));
  EXPECT_FALSE(mdns::service_records(nearby_service("id", "", kFp), {}));
  EXPECT_TRUE(mdns::service_records(nearby_service("id", std::string(63, 'n'), ""), {}));
}

}  // namespace
}  // namespace korvanet::server
