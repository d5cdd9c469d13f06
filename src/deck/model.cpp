#include "deck/model.hpp"

#include <array>

#include "common/json/record.hpp"

namespace korvanet::deck {

namespace {

using strict_json::Field;
using strict_json::Reader;

Status into(Result<std::string> value, std::string& out) {
  if (!value) return fail(std::move(value.error()));
  out = std::move(*value);
  return {};
}

template <class T>
Status into_list(Result<std::vector<T>> value, std::vector<T>& out) {
  if (!value) return fail(std::move(value.error()));
  out = std::move(*value);
  return {};
}

Result<DeckButton> read_button(Reader& r) {
  DeckButton b;
  const std::array fields{
      Field{"id", true, [&](Reader& r) { return into(strict_json::read_string(r), b.id); }},
      Field{"label", true, [&](Reader& r) { return into(strict_json::read_string(r), b.label); }},
      Field{"iconAssetId", false,
            [&](Reader& r) -> Status {
              auto icon = strict_json::read_optional_string(r);
              if (!icon) return fail(std::move(icon.error()));
              b.icon_asset_id = std::move(*icon);
              return {};
            }},
      Field{"color", true, [&](Reader& r) { return into(strict_json::read_string(r), b.color); }},
      Field{"actions", true,
            [&](Reader& r) {
              return into_list(
                  strict_json::read_list<DeckAction>(r, [](Reader& r) -> Result<DeckAction> { return r.read_value(); }),
                  b.actions);
            }},
  };
  if (auto s = strict_json::read_record(r, "struct DeckButton", fields); !s) return fail(std::move(s.error()));
  return b;
}

Result<DeckPage> read_page(Reader& r) {
  DeckPage p;
  const std::array fields{
      Field{"id", true, [&](Reader& r) { return into(strict_json::read_string(r), p.id); }},
      Field{"name", true, [&](Reader& r) { return into(strict_json::read_string(r), p.name); }},
      Field{"columns", true,
            [&](Reader& r) -> Status {
              auto columns = strict_json::read_unsigned(r, 255, "u8");
              if (!columns) return fail(std::move(columns.error()));
              p.columns = static_cast<std::uint8_t>(*columns);
              return {};
            }},
      Field{"buttons", true,
            [&](Reader& r) { return into_list(strict_json::read_list<DeckButton>(r, read_button), p.buttons); }},
  };
  if (auto s = strict_json::read_record(r, "struct DeckPage", fields); !s) return fail(std::move(s.error()));
  return p;
}

Result<Profile> read_profile(Reader& r) {
  Profile p;
  const std::array fields{
      Field{"id", true, [&](Reader& r) { return into(strict_json::read_string(r), p.id); }},
      Field{"name", true, [&](Reader& r) { return into(strict_json::read_string(r), p.name); }},
      Field{"activePageId", true, [&](Reader& r) { return into(strict_json::read_string(r), p.active_page_id); }},
      Field{"pages", true,
            [&](Reader& r) { return into_list(strict_json::read_list<DeckPage>(r, read_page), p.pages); }},
  };
  if (auto s = strict_json::read_record(r, "struct Profile", fields); !s) return fail(std::move(s.error()));
  return p;
}

Result<StoredDeckConfig> read_config(Reader& r) {
  StoredDeckConfig c;
  const std::array fields{
      Field{"activeProfileId", true, [&](Reader& r) { return into(strict_json::read_string(r), c.active_profile_id); }},
      Field{"profiles", true,
            [&](Reader& r) { return into_list(strict_json::read_list<Profile>(r, read_profile), c.profiles); }},
  };
  if (auto s = strict_json::read_record(r, "struct StoredDeckConfig", fields); !s) return fail(std::move(s.error()));
  return c;
}

template <class Json>
Json button_value(const DeckButton& b) {
  Json out = Json::object();
  out["id"] = b.id;
  out["label"] = b.label;
  if (b.icon_asset_id) out["iconAssetId"] = *b.icon_asset_id;
  out["color"] = b.color;
  Json actions = Json::array();
  for (const auto& action : b.actions) actions.push_back(Json(action));
  out["actions"] = std::move(actions);
  return out;
}

template <class Json>
Json profile_value(const Profile& p) {
  Json pages = Json::array();
  for (const auto& page : p.pages) {
    Json buttons = Json::array();
    for (const auto& b : page.buttons) buttons.push_back(button_value<Json>(b));
    Json out = Json::object();
    out["id"] = page.id;
    out["name"] = page.name;
    out["columns"] = static_cast<std::uint64_t>(page.columns);
    out["buttons"] = std::move(buttons);
    pages.push_back(std::move(out));
  }
  Json out = Json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["activePageId"] = p.active_page_id;
  out["pages"] = std::move(pages);
  return out;
}

}  // namespace

Result<StoredDeckConfig> deck_config_from_json(std::string_view text) {
  auto reader = Reader::from_text(text);
  if (!reader) return fail(std::move(reader.error()));
  return read_config(*reader);
}

Result<std::vector<Profile>> profiles_from_value(const nlohmann::json& value) {
  auto reader = Reader::from_value(value);
  return strict_json::read_list<Profile>(reader, read_profile);
}

std::string write_deck_config_json(const std::string& active_profile_id, const std::vector<Profile>& profiles) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["activeProfileId"] = active_profile_id;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : profiles) list.push_back(profile_value<nlohmann::ordered_json>(p));
  root["profiles"] = std::move(list);
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json profiles_to_value(const std::vector<Profile>& profiles) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : profiles) list.push_back(profile_value<nlohmann::json>(p));
  return list;
}

}  // namespace korvanet::deck
