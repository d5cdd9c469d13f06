#include "computers/stores/pairing_replies.hpp"

#include "common/json/record.hpp"

namespace korvanet::computers {

namespace sj = strict_json;

namespace {

sj::Field text_field(std::string_view name, std::string& into) {
  return {name, true, [&into](sj::Reader& r) -> Status {
            auto text = sj::read_string(r);
            if (!text) return fail(text.error());
            into = std::move(*text);
            return {};
          }};
}

sj::Field u8_field(std::string_view name, bool required, std::uint8_t& into) {
  return {name, required, [&into](sj::Reader& r) -> Status {
            auto value = sj::read_unsigned(r, 255, "u8");
            if (!value) return fail(value.error());
            into = static_cast<std::uint8_t>(*value);
            return {};
          }};
}

Status read_confirmed_device(sj::Reader& reader, ConfirmedDevice& device) {
  const sj::Field fields[] = {text_field("platform", device.platform)};
  return sj::read_record(reader, "struct ConfirmedDevice", fields);
}

// The whole body as one value of the record `read` decodes.
template <class T, class F>
Result<T> read_reply(std::string_view body, F&& read) {
  auto reader = sj::Reader::read_text(body);
  if (!reader) return fail(reader.error().message);
  T record;
  if (auto done = read(*reader, record); !done) return fail(done.error());
  return record;
}

}  // namespace

Result<PairingMetadata> read_pairing_metadata(std::string_view body) {
  return read_reply<PairingMetadata>(body, [](sj::Reader& reader, PairingMetadata& m) {
    const sj::Field fields[] = {
        text_field("id", m.id),
        text_field("desktopId", m.desktop_id),
        text_field("desktopName", m.desktop_name),
        text_field("certificateSha256", m.certificate_sha256),
        u8_field("transportProtocolVersion", true, m.transport_protocol_version),
        u8_field("computerControlVersion", false, m.computer_control_version),
        {"connectionAddresses", false,
         [&m](sj::Reader& r) -> Status {
           auto list = sj::read_list<std::string>(r, [](sj::Reader& e) { return sj::read_string(e); });
           if (!list) return fail(list.error());
           m.connection_addresses = std::move(*list);
           return {};
         }},
    };
    return sj::read_record(reader, "struct PairingMetadata", fields, sj::UnknownFields::skip, 5);
  });
}

Result<PairingConfirmation> read_pairing_confirmation(std::string_view body) {
  return read_reply<PairingConfirmation>(body, [](sj::Reader& reader, PairingConfirmation& c) {
    const sj::Field fields[] = {
        text_field("token", c.token),
        {"device", true, [&c](sj::Reader& r) { return read_confirmed_device(r, c.device); }},
    };
    return sj::read_record(reader, "struct PairingConfirmation", fields);
  });
}

}  // namespace korvanet::computers
