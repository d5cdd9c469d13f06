#include "protocol/media_packet.hpp"

#include <chrono>

namespace korvanet::server {

namespace {

template <class T>
T read_be(std::span<const std::uint8_t> b, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | b[at + i]);
  return value;
}

template <class T>
void write_be(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> encode_media_packet(const MediaPacket& p) {
  std::vector<std::uint8_t> out;
  out.reserve(kMediaHeaderSize + p.payload.size());
  write_be(out, p.magic);
  out.push_back(p.kind);
  out.push_back(p.subtype);
  write_be(out, p.flags);
  write_be(out, p.payload_length);
  write_be(out, p.sequence);
  write_be(out, p.timestamp_us);
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

std::expected<MediaPacket, MediaPacketError> decode_media_packet(std::span<const std::uint8_t> b) {
  namespace e = media_packet_error;
  if (b.size() < kMediaHeaderSize) return std::unexpected(e::TooShort{kMediaHeaderSize, b.size()});
  MediaPacket p;
  p.magic = read_be<std::uint32_t>(b, 0);
  if (p.magic != kMediaMagic) return std::unexpected(e::BadMagic{p.magic});
  p.kind = b[4];
  if (p.kind > 6) return std::unexpected(e::UnsupportedKind{p.kind});
  p.subtype = b[5];
  if (p.subtype > 4) return std::unexpected(e::UnsupportedSubtype{p.subtype});
  p.flags = read_be<std::uint16_t>(b, 6);
  p.payload_length = read_be<std::uint32_t>(b, 8);
  const std::uint64_t needed = kMediaHeaderSize + static_cast<std::uint64_t>(p.payload_length);
  if (b.size() < needed) return std::unexpected(e::Incomplete{needed, b.size()});
  p.sequence = read_be<std::uint32_t>(b, 12);
  p.timestamp_us = read_be<std::uint64_t>(b, 16);
  p.payload.assign(b.begin() + kMediaHeaderSize, b.begin() + static_cast<std::ptrdiff_t>(needed));
  return p;
}

std::uint64_t media_clock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

bool is_stale_media_packet(std::span<const std::uint8_t> b, std::uint64_t now_us) {
  if (b.size() < kMediaHeaderSize || read_be<std::uint32_t>(b, 0) != kMediaMagic) return false;
  if (b[4] != static_cast<std::uint8_t>(StreamKind::desktop_audio) || b[5] > 4) return false;
  const auto timestamp = read_be<std::uint64_t>(b, 16);
  const std::uint64_t age = now_us > timestamp ? now_us - timestamp : 0;
  return age > 60'000;
}

}  // namespace korvanet::server
