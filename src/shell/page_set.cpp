#include "shell/page_set.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace korvanet::shell {

const PageFile* PageSet::find(std::string_view path) const noexcept {
  const auto it = std::lower_bound(files_.begin(), files_.end(), path,
                                   [](const PageFile& file, std::string_view key) { return file.path < key; });
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> PageSet::read(std::string_view path) const {
  const PageFile* file = find(path);
  if (!file) return std::nullopt;
  return decompress_page(*file);
}

std::optional<std::string> decompress_page(const PageFile& file) {
  std::string out(file.size, '\0');
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(file.stored.size(), file.stored.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::nullopt;
  return out;
}

}  // namespace korvanet::shell
