#include "updates/release_manifest.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "platform/launch.hpp"

namespace korvanet::updates {

namespace sj = strict_json;

std::string_view channel_name(UpdateChannel channel) {
  switch (channel) {
    case UpdateChannel::macos:
      return "macos";
    case UpdateChannel::linux:
      return "linux";
    case UpdateChannel::windowsStandalone:
      return "windowsStandalone";
    case UpdateChannel::windowsStandaloneX86:
      return "windowsStandaloneX86";
    case UpdateChannel::windowsStore:
      return "windowsStore";
  }
  return "windowsStandalone";
}

UpdateChannel package_install_kind() {
  return platform::has_package_identity() ? UpdateChannel::windowsStore : UpdateChannel::windowsStandalone;
}

nlohmann::ordered_json to_json(const DesktopUpdateStatus& status) {
  return {{"currentVersion", status.current_version},
          {"latestVersion", status.latest_version},
          {"minimumSupportedVersion", status.minimum_supported_version},
          {"channel", channel_name(status.channel)},
          {"updateAvailable", status.update_available},
          {"updateRequired", status.update_required},
          {"publishedAt", status.published_at}};
}

namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric part: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> numeric(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Numeric identifiers by value and below alphanumeric ones, alphanumeric ones by their bytes; a
// list that runs out first ranks below.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_numeric = is_digits(a[i]);
    const bool b_numeric = is_digits(b[i]);
    if (a_numeric && b_numeric) {
      // Build metadata may have leading zeros: compare the digits without them.
      auto strip = [](std::string_view s) {
        const auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : s.substr(first);
      };
      const auto x = strip(a[i]);
      const auto y = strip(b[i]);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    } else if (a_numeric != b_numeric) {
      return a_numeric ? -1 : 1;
    } else if (const int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split_dots(text.substr(plus + 1))) {
      if (!is_identifier_text(part)) return std::nullopt;
      version.build.emplace_back(part);
    }
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(text.substr(dash + 1))) {
      if (!is_identifier_text(part) || (is_digits(part) && !numeric(part))) return std::nullopt;
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto major = numeric(core[0]);
  const auto minor = numeric(core[1]);
  const auto patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (const int c = three_way(a.major, b.major)) return c;
  if (const int c = three_way(a.minor, b.minor)) return c;
  if (const int c = three_way(a.patch, b.patch)) return c;
  // A pre-release ranks below the same version without one.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (const int c = compare_identifiers(a.pre_release, b.pre_release)) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

Result<DesktopUpdateStatus> compare_release_versions(std::string_view installed, UpdateChannel channel,
                                                     std::string_view published_at, const ReleaseChannel& release) {
  const auto current = parse_semantic_version(installed);
  if (!current) return fail("invalid installed version");
  const auto latest = parse_semantic_version(release.latest_version);
  if (!latest) return fail("invalid latest version");
  const auto minimum = parse_semantic_version(release.minimum_supported_version);
  if (!minimum) return fail("invalid minimum supported version");
  if (compare_versions(*minimum, *latest) > 0) return fail("minimum supported version exceeds latest version");
  DesktopUpdateStatus status;
  status.current_version = std::string(installed);
  status.latest_version = release.latest_version;
  status.minimum_supported_version = release.minimum_supported_version;
  status.channel = channel;
  status.update_available = compare_versions(*current, *latest) < 0;
  status.update_required = compare_versions(*current, *minimum) < 0;
  status.published_at = std::string(published_at);
  return status;
}

namespace {

struct Manifest {
  std::uint64_t schema_version = 0;
  std::string published_at;
  std::array<ReleaseChannel, 4> channels;  // macos, windowsStore, windowsStandalone, windowsStandaloneX86
};

Status read_release_channel(sj::Reader& reader, ReleaseChannel& channel) {
  const sj::Field fields[] = {
      {"latestVersion", true,
       [&](sj::Reader& r) -> Status {
         auto text = sj::read_string(r);
         if (!text) return fail(text.error());
         channel.latest_version = std::move(*text);
         return {};
       }},
      {"minimumSupportedVersion", true,
       [&](sj::Reader& r) -> Status {
         auto text = sj::read_string(r);
         if (!text) return fail(text.error());
         channel.minimum_supported_version = std::move(*text);
         return {};
       }},
  };
  return sj::read_record(reader, "struct ReleaseChannel", fields, sj::UnknownFields::refuse);
}

Status read_channels(sj::Reader& reader, std::array<ReleaseChannel, 4>& channels) {
  auto field = [&](std::string_view name, std::size_t index) {
    return sj::Field{name, true,
                     [&channels, index](sj::Reader& r) { return read_release_channel(r, channels[index]); }};
  };
  const sj::Field fields[] = {field("macos", 0), field("windowsStore", 1), field("windowsStandalone", 2),
                              field("windowsStandaloneX86", 3)};
  return sj::read_record(reader, "struct UpdateChannels", fields, sj::UnknownFields::refuse);
}

Result<Manifest> read_manifest(std::string_view bytes) {
  auto reader = sj::Reader::read_text(bytes);
  if (!reader) return fail(reader.error().message);
  Manifest manifest;
  const sj::Field fields[] = {
      {"schemaVersion", true,
       [&](sj::Reader& r) -> Status {
         auto value = sj::read_unsigned(r, 255, "u8");
         if (!value) return fail(value.error());
         manifest.schema_version = *value;
         return {};
       }},
      {"publishedAt", true,
       [&](sj::Reader& r) -> Status {
         auto text = sj::read_string(r);
         if (!text) return fail(text.error());
         manifest.published_at = std::move(*text);
         return {};
       }},
      {"channels", true, [&](sj::Reader& r) { return read_channels(r, manifest.channels); }},
  };
  if (auto read = sj::read_record(*reader, "struct UpdateManifest", fields, sj::UnknownFields::refuse); !read) {
    return fail(read.error());
  }
  return manifest;
}

}  // namespace

Result<DesktopUpdateStatus> check_update_manifest(std::string_view installed, UpdateChannel channel,
                                                  std::string_view bytes) {
  auto manifest = read_manifest(bytes);
  if (!manifest) return fail("invalid update information: " + manifest.error());
  if (manifest->schema_version != 1) return fail("unsupported update information version");
  if (manifest->published_at.empty() || manifest->published_at.size() > 64) {
    return fail("invalid update publication date");
  }
  const ReleaseChannel* release = nullptr;
  switch (channel) {
    case UpdateChannel::macos:
      release = &manifest->channels[0];
      break;
    case UpdateChannel::windowsStore:
      release = &manifest->channels[1];
      break;
    case UpdateChannel::windowsStandalone:
      release = &manifest->channels[2];
      break;
    case UpdateChannel::windowsStandaloneX86:
      release = &manifest->channels[3];
      break;
    case UpdateChannel::linux:
      return fail("no release channel for this installation");
  }
  return compare_release_versions(installed, channel, manifest->published_at, *release);
}

}  // namespace korvanet::updates
