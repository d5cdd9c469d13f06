#include "protocol/mdns_message.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace korvanet::server::mdns {

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxWireName = 255;
constexpr std::size_t kHeaderSize = 12;

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void bytes(std::span<const std::uint8_t> s) { out_.insert(out_.end(), s.begin(), s.end()); }
  Status name(const Name& name) {
    std::size_t wire = 1;
    for (const auto& label : name) {
      if (label.empty()) return fail("empty DNS label");
      if (label.size() > kMaxLabel) return fail("DNS label longer than 63 bytes");
      wire += 1 + label.size();
      if (wire > kMaxWireName) return fail("DNS name longer than 255 bytes");
      u8(static_cast<std::uint8_t>(label.size()));
      bytes(label);
    }
    u8(0);
    return {};
  }
  std::size_t size() const { return out_.size(); }
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

Status write_rdata(Writer& w, const Record& r) {
  return std::visit(
      [&](const auto& d) -> Status {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, PtrData>) {
          return w.name(d.target);
        } else if constexpr (std::is_same_v<T, SrvData>) {
          w.u16(d.priority);
          w.u16(d.weight);
          w.u16(d.port);
          return w.name(d.target);
        } else if constexpr (std::is_same_v<T, TxtData>) {
          if (d.strings.empty()) w.u8(0);  // an empty TXT record holds one empty string
          for (const auto& s : d.strings) {
            if (s.size() > 255) return fail("TXT string longer than 255 bytes");
            w.u8(static_cast<std::uint8_t>(s.size()));
            w.bytes(s);
          }
          return {};
        } else if constexpr (std::is_same_v<T, AData>) {
          w.bytes(d.address);
          return {};
        } else {
          w.bytes(d.bytes);
          return {};
        }
      },
      r.data);
}

bool data_matches_type(const Record& r) {
  switch (r.type) {
    case kTypePtr:
      return std::holds_alternative<PtrData>(r.data);
    case kTypeSrv:
      return std::holds_alternative<SrvData>(r.data);
    case kTypeTxt:
      return std::holds_alternative<TxtData>(r.data);
    case kTypeA:
      return std::holds_alternative<AData>(r.data);
    default:
      return std::holds_alternative<RawData>(r.data);
  }
}

Status write_record(Writer& w, const Record& r) {
  if (!data_matches_type(r)) return fail("DNS record data does not match its type");
  if (auto ok = w.name(r.name); !ok) return ok;
  w.u16(r.type);
  w.u16(static_cast<std::uint16_t>((r.rclass & 0x7FFF) | (r.cache_flush ? 0x8000 : 0)));
  w.u32(r.ttl);
  const std::size_t length_at = w.size();
  w.u16(0);
  if (auto ok = write_rdata(w, r); !ok) return ok;
  const std::size_t length = w.size() - length_at - 2;
  if (length > 0xFFFF) return fail("DNS record data too long");
  w.patch_u16(length_at, static_cast<std::uint16_t>(length));
  return {};
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }
  Result<std::uint8_t> u8() {
    if (left() < 1) return fail("truncated DNS message");
    return bytes_[pos_++];
  }
  Result<std::uint16_t> u16() {
    if (left() < 2) return fail("truncated DNS message");
    const std::uint16_t v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t> u32() {
    auto hi = u16();
    if (!hi) return fail(hi.error());
    auto lo = u16();
    if (!lo) return fail(lo.error());
    return (std::uint32_t{*hi} << 16) | *lo;
  }
  Result<std::span<const std::uint8_t>> take(std::size_t n) {
    if (left() < n) return fail("truncated DNS message");
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A possibly compressed name. Every pointer must lead to an earlier offset than the one it was
  // read from, so there are no loops.
  Result<Name> name() {
    Name out;
    std::size_t wire = 1;
    std::size_t at = pos_;
    std::optional<std::size_t> resume;
    for (;;) {
      if (at >= bytes_.size()) return fail("truncated DNS name");
      const std::uint8_t len = bytes_[at];
      if (len == 0) {
        ++at;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return fail("truncated DNS name");
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | bytes_[at + 1];
        if (target >= at) return fail("DNS compression pointer does not point backwards");
        if (!resume) resume = at + 2;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return fail("unsupported DNS label type");
      if (at + 1 + len > bytes_.size()) return fail("truncated DNS name");
      wire += 1 + len;
      if (wire > kMaxWireName) return fail("DNS name longer than 255 bytes");
      out.emplace_back(reinterpret_cast<const char*>(bytes_.data() + at + 1), len);
      at += 1 + len;
    }
    pos_ = resume.value_or(at);
    return out;
  }
  // A reader of the same message confined to [pos, pos + n), for record data with names.
  std::span<const std::uint8_t> whole() const { return bytes_; }
  void seek(std::size_t p) { pos_ = p; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

Result<RData> read_rdata(Reader& r, std::uint16_t type, std::size_t length) {
  const std::size_t start = r.pos();
  const std::size_t end = start + length;
  if (r.left() < length) return fail("truncated DNS record data");
  auto check_end = [&](RData value) -> Result<RData> {
    if (r.pos() != end) return fail("DNS record data length mismatch");
    return value;
  };
  switch (type) {
    case kTypePtr: {
      auto target = r.name();
      if (!target) return fail(target.error());
      return check_end(PtrData{std::move(*target)});
    }
    case kTypeSrv: {
      SrvData d;
      auto p = r.u16();
      auto w = r.u16();
      auto port = r.u16();
      if (!p || !w || !port || r.pos() > end) return fail("truncated SRV record");
      d.priority = *p;
      d.weight = *w;
      d.port = *port;
      auto target = r.name();
      if (!target) return fail(target.error());
      d.target = std::move(*target);
      return check_end(std::move(d));
    }
    case kTypeTxt: {
      TxtData d;
      if (length == 0) d.strings.emplace_back();  // read as the one empty string it stands for
      while (r.pos() < end) {
        auto len = r.u8();
        if (!len) return fail(len.error());
        if (r.pos() + *len > end) return fail("TXT string runs past its record");
        auto s = r.take(*len);
        if (!s) return fail(s.error());
        d.strings.emplace_back(reinterpret_cast<const char*>(s->data()), s->size());
      }
      return check_end(std::move(d));
    }
    case kTypeA: {
      if (length != 4) return fail("A record data is not 4 bytes");
      AData d;
      auto s = r.take(4);
      if (!s) return fail(s.error());
      std::copy(s->begin(), s->end(), d.address.begin());
      return d;
    }
    default: {
      auto s = r.take(length);
      if (!s) return fail(s.error());
      return RawData{std::vector<std::uint8_t>(s->begin(), s->end())};
    }
  }
}

Result<Record> read_record(Reader& r) {
  Record rec;
  auto name = r.name();
  if (!name) return fail(name.error());
  rec.name = std::move(*name);
  auto type = r.u16();
  auto cls = r.u16();
  auto ttl = r.u32();
  auto length = r.u16();
  if (!type || !cls || !ttl || !length) return fail("truncated DNS record");
  rec.type = *type;
  rec.rclass = *cls & 0x7FFF;
  rec.cache_flush = (*cls & 0x8000) != 0;
  rec.ttl = *ttl;
  auto data = read_rdata(r, rec.type, *length);
  if (!data) return fail(data.error());
  rec.data = std::move(*data);
  return rec;
}

}  // namespace

Name name_from_dotted(std::string_view text) {
  Name out;
  if (text.ends_with('.')) text.remove_suffix(1);
  while (!text.empty()) {
    const auto dot = text.find('.');
    out.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

std::string dotted(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    out += label;
    out += '.';
  }
  return out.empty() ? "." : out;
}

bool names_equal(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

Result<std::vector<std::uint8_t>> encode_message(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xFFFF) return fail("too many DNS records");
    w.u16(static_cast<std::uint16_t>(n));
  }
  for (const auto& q : m.questions) {
    if (auto ok = w.name(q.name); !ok) return fail(ok.error());
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>((q.qclass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      if (auto ok = write_record(w, rec); !ok) return fail(ok.error());
    }
  }
  return w.take();
}

Result<Message> decode_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return fail("truncated DNS header");
  Reader r(bytes);
  Message m;
  m.id = *r.u16();
  m.flags = *r.u16();
  std::array<std::uint16_t, 4> counts{};
  for (auto& c : counts) c = *r.u16();
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return fail(name.error());
    q.name = std::move(*name);
    auto type = r.u16();
    auto cls = r.u16();
    if (!type || !cls) return fail("truncated DNS question");
    q.type = *type;
    q.qclass = *cls & 0x7FFF;
    q.unicast_response = (*cls & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = read_record(r);
      if (!rec) return fail(rec.error());
      sections[s]->push_back(std::move(*rec));
    }
  }
  return m;
}

TxtData txt_from_properties(const std::vector<std::pair<std::string, std::string>>& properties) {
  TxtData out;
  for (const auto& [key, value] : properties) out.strings.push_back(key + "=" + value);
  return out;
}

std::optional<std::string> txt_value(const TxtData& txt, std::string_view key) {
  const std::string wanted = ascii_lower(key);
  for (const auto& s : txt.strings) {
    const auto eq = s.find('=');
    const std::string_view k = std::string_view(s).substr(0, eq);
    if (k.empty() || ascii_lower(k) != wanted) continue;
    return eq == std::string::npos ? std::string() : s.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace korvanet::server::mdns
