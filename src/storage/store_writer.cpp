#include "storage/store_writer.hpp"

namespace korvanet::server {

StoreWriter::StoreWriter(std::string name, WriteStoreText stand_in)
    : lock_(lock_order::store_writer, std::move(name)), stand_in_(std::move(stand_in)) {}

std::uint64_t StoreWriter::writes() {
  auto serial = lock_.lock();
  return serial ? **serial : 0;
}

}  // namespace korvanet::server
