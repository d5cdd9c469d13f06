// Screen capture on this machine is real: the X screen of DISPLAY (read with MIT-SHM where the
// server offers it) stands for the emulated desktop, its top-left pixel being the top-left corner
// of the emulated monitors' bounding rectangle. The cursor is the X server's, read with XFixes and
// cached until the server says it changed; its position is the X pointer's.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/display.hpp"
#include "platform/screen_capture.hpp"

// Last: Xlib defines macros (Status, Bool, None) that would clash with the project's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

namespace korvanet::platform {

namespace {

thread_local int last_x_error = 0;

int record_x_error(::Display*, XErrorEvent* event) {
  last_x_error = event->error_code;
  return 0;
}

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(record_x_error);
  });
}

// The emulated desktop's origin on the X screen: the bounding corner of its monitors.
ScreenPoint desktop_origin() {
  std::int64_t left = std::numeric_limits<std::int32_t>::max(), top = left;
  for (const auto& m : displays().monitors()) {
    if (!m) continue;
    left = std::min<std::int64_t>(left, m->left);
    top = std::min<std::int64_t>(top, m->top);
  }
  if (left == std::numeric_limits<std::int32_t>::max()) return {0, 0};
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)};
}

struct Clip {
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // on the X screen
  std::int32_t offset_x = 0, offset_y = 0;           // where it starts inside the asked area
};

class XCaptureSurface final : public CaptureSurface {
 public:
  XCaptureSurface(::Display* display, std::uint32_t width, std::uint32_t height)
      : display_(display), width_(width), height_(height), frame_(std::size_t{width} * height * 4, 0) {
    screen_ = DefaultScreen(display_);
    root_ = RootWindow(display_, screen_);
    screen_width_ = DisplayWidth(display_, screen_);
    screen_height_ = DisplayHeight(display_, screen_);
    origin_ = desktop_origin();
    int event_base = 0, error_base = 0;
    if (XFixesQueryExtension(display_, &event_base, &error_base)) {
      fixes_event_ = event_base + XFixesCursorNotify;
      XFixesSelectCursorInput(display_, root_, XFixesDisplayCursorNotifyMask);
    }
    if (XShmQueryExtension(display_)) open_shared_memory();
  }

  ~XCaptureSurface() override {
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    // The server lets go of the segment before it is unmapped here.
    if (shared_) XShmDetach(display_, &shm_);
    XSync(display_, False);
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    XCloseDisplay(display_);
  }

  std::span<std::uint8_t> pixels() override { return frame_; }

  CaptureCall copy_screen(std::int32_t width, std::int32_t height, ScreenPoint source) override {
    width = std::clamp<std::int32_t>(width, 0, static_cast<std::int32_t>(width_));
    height = std::clamp<std::int32_t>(height, 0, static_cast<std::int32_t>(height_));
    if (width == 0 || height == 0) return {};
    if (!read_screen(source, width, height)) return {false, x_error_text()};
    for (std::int32_t row = 0; row < height; ++row) {
      std::memcpy(frame_.data() + std::size_t(row) * width_ * 4, source_row(row), std::size_t(width) * 4);
    }
    return {};
  }

  bool stretch_screen(const ScreenRect& target, const ScreenRect& source) override {
    if (source.width <= 0 || source.height <= 0 || target.width <= 0 || target.height <= 0) return false;
    if (!read_screen({source.left, source.top}, source.width, source.height)) return false;
    build_taps(columns_, source.width, target.width);
    build_taps(rows_, source.height, target.height);
    for (std::int32_t ty = 0; ty < target.height; ++ty) {
      const std::int32_t y = target.top + ty;
      if (y < 0 || y >= static_cast<std::int32_t>(height_)) continue;
      const Tap& r = rows_[ty];
      const std::uint8_t* top = source_row(r.first);
      const std::uint8_t* bottom = source_row(r.second);
      std::uint8_t* out = frame_.data() + std::size_t(y) * width_ * 4;
      for (std::int32_t tx = 0; tx < target.width; ++tx) {
        const std::int32_t x = target.left + tx;
        if (x < 0 || x >= static_cast<std::int32_t>(width_)) continue;
        const Tap& c = columns_[tx];
        for (int channel = 0; channel < 4; ++channel) {
          const std::uint32_t upper =
              top[c.first * 4 + channel] * (256 - c.weight) + top[c.second * 4 + channel] * c.weight;
          const std::uint32_t lower =
              bottom[c.first * 4 + channel] * (256 - c.weight) + bottom[c.second * 4 + channel] * c.weight;
          out[x * 4 + channel] = static_cast<std::uint8_t>((upper * (256 - r.weight) + lower * r.weight + 32768) >> 16);
        }
      }
    }
    return true;
  }

  std::optional<CursorInfo> cursor_info() override {
    if (!fixes_event_) return std::nullopt;
    XEvent event;
    while (XCheckTypedEvent(display_, *fixes_event_, &event)) cursor_stale_ = true;
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, root_, &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) return std::nullopt;
    if (cursor_stale_ || cursor_handle_ == 0) refresh_cursor_image();
    if (cursor_handle_ == 0) return std::nullopt;
    return CursorInfo{true, false, cursor_handle_, {root_x + origin_.x, root_y + origin_.y}};
  }

  std::optional<ScreenPoint> cursor_hotspot(std::uint64_t handle) override {
    if (handle == 0 || handle != cursor_handle_) return std::nullopt;
    return hotspot_;
  }

  PixelSize cursor_size() override {
    if (cursor_handle_ == 0) return {32, 32};
    return {cursor_width_, cursor_height_};
  }

  CaptureCall draw_cursor(std::uint64_t handle, std::int32_t x, std::int32_t y, std::int32_t width,
                          std::int32_t height) override {
    if (handle == 0 || handle != cursor_handle_) return {false, "The cursor handle is invalid."};
    if (width <= 0 || height <= 0 || cursor_width_ <= 0 || cursor_height_ <= 0) return {false, ""};
    for (std::int32_t dy = 0; dy < height; ++dy) {
      const std::int64_t fy = std::int64_t{y} + dy;
      if (fy < 0 || fy >= height_) continue;
      const std::int32_t sy = static_cast<std::int32_t>(std::int64_t{dy} * cursor_height_ / height);
      std::uint8_t* out = frame_.data() + std::size_t(fy) * width_ * 4;
      for (std::int32_t dx = 0; dx < width; ++dx) {
        const std::int64_t fx = std::int64_t{x} + dx;
        if (fx < 0 || fx >= width_) continue;
        const std::int32_t sx = static_cast<std::int32_t>(std::int64_t{dx} * cursor_width_ / width);
        // Premultiplied ARGB over the frame.
        const std::uint32_t argb = cursor_pixels_[std::size_t(sy) * cursor_width_ + sx];
        const std::uint32_t alpha = argb >> 24;
        if (alpha == 0) continue;
        std::uint8_t* pixel = out + fx * 4;
        const std::uint32_t source[3] = {argb & 0xFF, (argb >> 8) & 0xFF, (argb >> 16) & 0xFF};
        for (int channel = 0; channel < 3; ++channel) {
          pixel[channel] = static_cast<std::uint8_t>(
              std::min<std::uint32_t>(255, source[channel] + (pixel[channel] * (255 - alpha) + 127) / 255));
        }
      }
    }
    return {};
  }

 private:
  struct Tap {
    std::int32_t first = 0, second = 0;
    std::uint32_t weight = 0;  // of `second`, out of 256
  };

  // Source sample positions for each target position, centre to centre.
  static void build_taps(std::vector<Tap>& taps, std::int32_t source, std::int32_t target) {
    taps.resize(static_cast<std::size_t>(target));
    for (std::int32_t t = 0; t < target; ++t) {
      const double s = (t + 0.5) * source / target - 0.5;
      const double floor = std::max(0.0, static_cast<double>(static_cast<std::int64_t>(s < 0 ? 0 : s)));
      const auto first = std::min<std::int32_t>(static_cast<std::int32_t>(floor), source - 1);
      const auto second = std::min<std::int32_t>(first + 1, source - 1);
      const double fraction = std::clamp(s - first, 0.0, 1.0);
      taps[t] = {first, second, static_cast<std::uint32_t>(fraction * 256 + 0.5)};
    }
  }

  void open_shared_memory() {
    const std::size_t bytes = std::size_t(screen_width_) * screen_height_ * 4;
    shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return;
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = nullptr;
      return;
    }
    shm_.readOnly = False;
    last_x_error = 0;
    if (!XShmAttach(display_, &shm_)) return;
    XSync(display_, False);
    if (last_x_error != 0) return;
    shared_ = true;
  }

  // The X screen part of the asked area; what lies off the screen reads as black.
  Clip clip(ScreenPoint source, std::int32_t width, std::int32_t height) const {
    const std::int64_t x0 = std::int64_t{source.x} - origin_.x, y0 = std::int64_t{source.y} - origin_.y;
    const std::int64_t left = std::max<std::int64_t>(x0, 0), top = std::max<std::int64_t>(y0, 0);
    const std::int64_t right = std::min<std::int64_t>(x0 + width, screen_width_);
    const std::int64_t bottom = std::min<std::int64_t>(y0 + height, screen_height_);
    if (right <= left || bottom <= top) return {};
    return {static_cast<std::int32_t>(left),         static_cast<std::int32_t>(top),
            static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top),
            static_cast<std::int32_t>(left - x0),    static_cast<std::int32_t>(top - y0)};
  }

  // Reads the area into the source view: the shared image itself when the area lies wholly on the
  // screen, else a padded copy.
  bool read_screen(ScreenPoint source, std::int32_t width, std::int32_t height) {
    const Clip part = clip(source, width, height);
    const bool whole = part.width == width && part.height == height;
    const char* data = nullptr;
    std::int32_t stride = 0;
    XImage* plain = nullptr;
    if (part.width > 0) {
      last_x_error = 0;
      if (shared_) {
        if (!image_ || image_->width != part.width || image_->height != part.height) {
          if (image_) {
            image_->data = nullptr;
            XDestroyImage(image_);
          }
          image_ = XShmCreateImage(display_, DefaultVisual(display_, screen_), DefaultDepth(display_, screen_), ZPixmap,
                                   nullptr, &shm_, part.width, part.height);
          if (!image_) return false;
          image_->data = shm_.shmaddr;
        }
        if (!XShmGetImage(display_, root_, image_, part.x, part.y, AllPlanes)) return false;
        if (image_->bits_per_pixel != 32) return false;
        data = image_->data;
        stride = image_->bytes_per_line;
      } else {
        plain = XGetImage(display_, root_, part.x, part.y, part.width, part.height, AllPlanes, ZPixmap);
        if (!plain) return false;
        if (plain->bits_per_pixel != 32) {
          XDestroyImage(plain);
          return false;
        }
        data = plain->data;
        stride = plain->bytes_per_line;
      }
    }
    if (whole && !plain) {
      view_ = reinterpret_cast<const std::uint8_t*>(data);
      view_stride_ = stride;
      return true;
    }
    padded_.assign(std::size_t(width) * height * 4, 0);
    for (std::int32_t row = 0; row < part.height; ++row) {
      std::memcpy(padded_.data() + (std::size_t(row + part.offset_y) * width + part.offset_x) * 4,
                  data + std::size_t(row) * stride, std::size_t(part.width) * 4);
    }
    if (plain) XDestroyImage(plain);
    view_ = padded_.data();
    view_stride_ = width * 4;
    return true;
  }

  const std::uint8_t* source_row(std::int32_t row) const { return view_ + std::size_t(row) * view_stride_; }

  void refresh_cursor_image() {
    cursor_stale_ = false;
    XFixesCursorImage* image = XFixesGetCursorImage(display_);
    if (!image) return;
    cursor_width_ = image->width;
    cursor_height_ = image->height;
    hotspot_ = {image->xhot, image->yhot};
    cursor_pixels_.resize(std::size_t(image->width) * image->height);
    for (std::size_t i = 0; i < cursor_pixels_.size(); ++i)
      cursor_pixels_[i] = static_cast<std::uint32_t>(image->pixels[i]);
    cursor_handle_ = std::uint64_t{image->cursor_serial} + 1;
    XFree(image);
  }

  std::string x_error_text() const {
    if (last_x_error == 0) return {};
    char text[256] = {};
    XGetErrorText(display_, last_x_error, text, sizeof text);
    return std::string(text) + " (X error " + std::to_string(last_x_error) + ")";
  }

  ::Display* display_;
  std::int32_t width_;
  std::int32_t height_;
  std::vector<std::uint8_t> frame_;
  int screen_ = 0;
  ::Window root_ = 0;
  std::int32_t screen_width_ = 0;
  std::int32_t screen_height_ = 0;
  ScreenPoint origin_;
  XShmSegmentInfo shm_{};
  bool shared_ = false;
  XImage* image_ = nullptr;
  std::vector<std::uint8_t> padded_;
  const std::uint8_t* view_ = nullptr;
  std::int32_t view_stride_ = 0;
  std::vector<Tap> columns_;
  std::vector<Tap> rows_;
  std::optional<int> fixes_event_;
  bool cursor_stale_ = true;
  std::uint64_t cursor_handle_ = 0;
  ScreenPoint hotspot_;
  std::int32_t cursor_width_ = 0;
  std::int32_t cursor_height_ = 0;
  std::vector<std::uint32_t> cursor_pixels_;
};

}  // namespace

Result<std::unique_ptr<CaptureSurface>> create_capture_surface(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return fail("invalid capture frame size");
  prepare_xlib();
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("no X display to capture (DISPLAY is unset or unreachable)");
  return std::unique_ptr<CaptureSurface>(std::make_unique<XCaptureSurface>(display, width, height));
}

}  // namespace korvanet::platform
