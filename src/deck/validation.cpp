#include "deck/validation.hpp"

#include <unordered_set>

#include "common/text_rules.hpp"
#include "deck/actions.hpp"

namespace korvanet::deck {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex); }

bool is_slug(std::string_view s) {
  return !s.empty() && s.size() <= 48 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_builtin_icon(std::string_view id) {
  if (id.starts_with("app-icon-")) return false;
  if (id.starts_with("builtin:")) id.remove_prefix(8);
  return is_slug(id);
}

bool is_custom_icon(std::string_view id) {
  constexpr std::string_view prefix = "app-icon-custom-";
  if (!id.starts_with(prefix) || !id.ends_with(".png")) return false;
  const std::string_view middle = id.substr(prefix.size(), id.size() - prefix.size() - 4);
  const auto dash = middle.rfind('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view digits = middle.substr(dash + 1);
  return is_slug(middle.substr(0, dash)) && (digits.size() == 6 || digits.size() == 12) && all_hex(digits);
}

bool is_hex_named_icon(std::string_view id, std::string_view prefix) {
  return id.size() == prefix.size() + 24 + 4 && id.starts_with(prefix) && id.ends_with(".png") &&
         all_hex(id.substr(prefix.size(), 24));
}

bool is_valid_color(std::string_view color) { return color.size() == 7 && color[0] == '#' && all_hex(color.substr(1)); }

const std::string& switch_target(const DeckAction& action, std::string_view name) {
  static const std::string empty;
  auto it = action.find(name);
  return it != action.end() && it->is_string() ? it->get_ref<const std::string&>() : empty;
}

}  // namespace

bool is_valid_icon_asset_id(std::string_view id) {
  return is_builtin_icon(id) || is_custom_icon(id) || is_hex_named_icon(id, "app-icon-photo-") ||
         is_hex_named_icon(id, "app-icon-");
}

Status validate_deck_config(const std::vector<Profile>& profiles, const std::string& active_profile_id) {
  if (profiles.empty() || profiles.size() > kMaxProfiles) {
    return fail("Deck configuration must contain between 1 and 32 profiles");
  }
  const auto has_profile = [&](const std::string& id) {
    return std::any_of(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.id == id; });
  };
  if (!has_profile(active_profile_id)) return fail("Active profile does not exist");

  std::unordered_set<std::string_view> profile_ids;
  std::unordered_set<std::string_view> button_ids;
  for (const auto& profile : profiles) {
    if (profile.id.empty() || is_blank(profile.name) || !profile_ids.insert(profile.id).second) {
      return fail("Profiles must have unique IDs and names");
    }
    if (profile.pages.empty() || profile.pages.size() > kMaxPagesPerProfile) {
      return fail("Each profile must contain between 1 and 32 pages");
    }
    const auto has_page = [&](const std::string& id) {
      return std::any_of(profile.pages.begin(), profile.pages.end(), [&](const DeckPage& p) { return p.id == id; });
    };
    if (!has_page(profile.active_page_id)) return fail("Active page is missing from " + profile.name);

    std::unordered_set<std::string_view> page_ids;
    for (const auto& page : profile.pages) {
      if (page.id.empty() || is_blank(page.name) || !page_ids.insert(page.id).second) {
        return fail("Pages must have unique IDs and names within a profile");
      }
      if (page.columns < kMinColumns || page.columns > kMaxColumns || page.buttons.size() > kMaxButtonsPerPage) {
        return fail("Page columns or button count is outside the supported range");
      }
      for (const auto& button : page.buttons) {
        if (button.id.empty() || is_blank(button.label) || button.label.size() > kMaxLabelBytes ||
            !button_ids.insert(button.id).second || button.actions.empty() ||
            button.actions.size() > kMaxActionsPerButton) {
          return fail("Buttons must have unique IDs, labels, and at least one action");
        }
        if (button.icon_asset_id && !is_valid_icon_asset_id(*button.icon_asset_id)) {
          return fail("Button icon identifier is invalid");
        }
        if (!is_valid_color(button.color)) return fail("Button colors must use six-digit hexadecimal values");
        for (const auto& action : button.actions) {
          if (auto s = validate_deck_action(action); !s) return s;
          const std::string* type = action_type(action);
          if (*type == "page_switch" && !has_page(switch_target(action, "pageId"))) {
            return fail("Button " + button.label + " targets a missing page");
          }
          if (*type == "profile_switch" && !has_profile(switch_target(action, "profileId"))) {
            return fail("Button " + button.label + " targets a missing profile");
          }
        }
      }
    }
  }
  return {};
}

}  // namespace korvanet::deck
