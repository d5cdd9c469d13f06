#include "imaging/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace korvanet::imaging {

std::uint32_t Image::sample(std::size_t index) const {
  if (bit_depth == 16) {
    std::uint16_t v = 0;
    std::memcpy(&v, data.data() + index * 2, 2);
    return v;
  }
  return data[index];
}

void Image::set_sample(std::size_t index, std::uint32_t value) {
  if (bit_depth == 16) {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(data.data() + index * 2, &v, 2);
  } else {
    data[index] = static_cast<std::uint8_t>(value);
  }
}

Image Image::blank(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint8_t bit_depth) {
  Image image{width, height, channels, bit_depth, {}};
  image.data.assign(image.sample_count() * (bit_depth == 16 ? 2 : 1), 0);
  return image;
}

Image to_rgba8(const Image& image) {
  Image out = Image::blank(image.width, image.height, 4, 8);
  const std::size_t pixels = std::size_t{image.width} * image.height;
  const unsigned shift = image.bit_depth == 16 ? 8 : 0;
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::size_t in = p * image.channels;
    std::uint32_t r = 0, g = 0, b = 0, a = 255;
    switch (image.channels) {
      case 1:
      case 2:
        r = g = b = image.sample(in) >> shift;
        if (image.channels == 2) a = image.sample(in + 1) >> shift;
        break;
      default:
        r = image.sample(in) >> shift;
        g = image.sample(in + 1) >> shift;
        b = image.sample(in + 2) >> shift;
        if (image.channels == 4) a = image.sample(in + 3) >> shift;
        break;
    }
    out.data[p * 4] = static_cast<std::uint8_t>(r);
    out.data[p * 4 + 1] = static_cast<std::uint8_t>(g);
    out.data[p * 4 + 2] = static_cast<std::uint8_t>(b);
    out.data[p * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

namespace {

// The source samples that make one output sample along an axis, with normalised weights.
struct Contribution {
  std::size_t first = 0;
  std::vector<float> weights;
};

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

void normalise(Contribution& c) {
  float sum = 0;
  for (float w : c.weights) sum += w;
  if (sum != 0) {
    for (float& w : c.weights) w /= sum;
  }
}

std::vector<Contribution> lanczos_contributions(std::uint32_t source, std::uint32_t target) {
  const double ratio = static_cast<double>(source) / target;
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  std::vector<Contribution> out(target);
  for (std::uint32_t o = 0; o < target; ++o) {
    const double centre = (o + 0.5) * ratio;
    const auto left =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(centre - support)), 0, std::int64_t{source} - 1);
    const auto right = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + support)), left + 1,
                                                std::int64_t{source});
    Contribution& c = out[o];
    c.first = static_cast<std::size_t>(left);
    for (std::int64_t i = left; i < right; ++i) {
      c.weights.push_back(static_cast<float>(lanczos3((static_cast<double>(i) - (centre - 0.5)) / scale)));
    }
    normalise(c);
  }
  return out;
}

std::vector<Contribution> area_contributions(std::uint32_t source, std::uint32_t target) {
  const double ratio = static_cast<double>(source) / target;
  std::vector<Contribution> out(target);
  for (std::uint32_t o = 0; o < target; ++o) {
    const double a = o * ratio;
    const double b = std::min<double>((o + 1) * ratio, source);
    const auto first = static_cast<std::size_t>(std::floor(a));
    const auto end = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(b)), source);
    Contribution& c = out[o];
    c.first = first;
    for (std::size_t i = first; i < std::max(end, first + 1); ++i) {
      const double covered =
          std::min<double>(b, static_cast<double>(i + 1)) - std::max<double>(a, static_cast<double>(i));
      c.weights.push_back(static_cast<float>(std::max(covered, 0.0)));
    }
    normalise(c);
  }
  return out;
}

// Horizontal pass into floats, then the vertical pass, rounded and clamped to the sample range.
Image resample(const Image& image, std::uint32_t width, std::uint32_t height, const std::vector<Contribution>& xs,
               const std::vector<Contribution>& ys) {
  const std::size_t ch = image.channels;
  std::vector<float> rows(std::size_t{width} * image.height * ch);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::size_t in_row = std::size_t{y} * image.width * ch;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Contribution& c = xs[x];
      for (std::size_t k = 0; k < ch; ++k) {
        float acc = 0;
        for (std::size_t i = 0; i < c.weights.size(); ++i) {
          acc += c.weights[i] * static_cast<float>(image.sample(in_row + (c.first + i) * ch + k));
        }
        rows[(std::size_t{y} * width + x) * ch + k] = acc;
      }
    }
  }
  Image out = Image::blank(width, height, image.channels, image.bit_depth);
  const float top = image.max_sample();
  for (std::uint32_t y = 0; y < height; ++y) {
    const Contribution& c = ys[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t k = 0; k < ch; ++k) {
        float acc = 0;
        for (std::size_t i = 0; i < c.weights.size(); ++i) {
          acc += c.weights[i] * rows[((c.first + i) * width + x) * ch + k];
        }
        out.set_sample((std::size_t{y} * width + x) * ch + k,
                       static_cast<std::uint32_t>(std::clamp(std::round(acc), 0.0f, top)));
      }
    }
  }
  return out;
}

}  // namespace

Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height) {
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  return resample(image, width, height, lanczos_contributions(image.width, width),
                  lanczos_contributions(image.height, height));
}

Image resize_area_average(const Image& image, std::uint32_t width, std::uint32_t height) {
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  return resample(image, width, height, area_contributions(image.width, width),
                  area_contributions(image.height, height));
}

ImageSize scaled_size(const Image& image, double factor) {
  const auto side = [factor](std::uint32_t length) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::llround(length * factor)));
  };
  return {side(image.width), side(image.height)};
}

Image crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  Image out = Image::blank(width, height, image.channels, image.bit_depth);
  const std::size_t bytes_per_pixel = std::size_t{image.channels} * (image.bit_depth == 16 ? 2 : 1);
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::size_t from = ((std::size_t{y} + row) * image.width + x) * bytes_per_pixel;
    std::memcpy(out.data.data() + std::size_t{row} * width * bytes_per_pixel, image.data.data() + from,
                std::size_t{width} * bytes_per_pixel);
  }
  return out;
}

}  // namespace korvanet::imaging
