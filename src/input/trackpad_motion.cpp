// Pointer motion: each move is accelerated by the finger's speed, added to what is pending, and
// spread evenly over the next ticks with the sub-pixel fraction carried between steps.
#include <algorithm>
#include <cmath>
#include <limits>

#include "input/trackpad_injection.hpp"
#include "input/trackpad_worker.hpp"

namespace korvanet::input {

namespace {

double seconds(TrackpadClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Rounds half away from zero and saturates at the 32-bit bounds; NaN gives 0.
std::int32_t to_pixels(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

void add_motion(double& pending, double m) {
  // A reversal drops what was still pending in the old direction.
  if (pending * m < 0) pending = 0;
  pending += m;
}

}  // namespace

Status apply_trackpad_move(TrackpadWorkerState& s, const trackpad_event::Move& move) {
  if (s.scroll_contact_active) {
    if (std::abs(s.pending_scroll.x) >= 0.01 || std::abs(s.pending_scroll.y) >= 0.01) {
      if (auto r = flush_trackpad_scroll(s); !r) return r;
    }
    scroll_reset(s);
  }
  s.motion_active = true;

  const TrackpadTime now = trackpad_event_time(s);
  std::optional<double> interval;
  if (s.last_move_at) interval = seconds(now - *s.last_move_at);
  s.last_move_at = now;

  double n;
  if (move.dt && *move.dt > 0 && std::isfinite(*move.dt)) {
    n = std::clamp(*move.dt, 0.004, 0.1);
  } else {
    n = s.frame_interval;
    if (interval && *interval >= 0.006 && *interval <= 0.1) {
      n = std::clamp(n + (*interval - n) * 0.65, 1.0 / 120.0, 0.1);
    }
  }
  s.frame_interval = n;

  const double dx = move.dx, dy = move.dy;
  if (std::abs(dx) < 0.025 && std::abs(dy) < 0.025) return {};

  const double p = std::clamp(n, 0.004, 0.1);
  const double speed = std::sqrt(dx * dx + dy * dy);
  double gain;
  double ticks;
  if (move.profile == "optical") {
    const double t = std::clamp((speed / p - 12.0) / 46.0, 0.0, 1.0);
    const double target = 31.0 * std::pow(t, 0.62) + 3.0;
    const double k = target > s.optical_gain ? 0.62 : 0.72;
    s.optical_gain += (target - s.optical_gain) * k;
    gain = s.optical_gain;
    ticks = std::clamp(std::round(p * 0.2 / 0.004), 1.0, 3.0);
  } else {
    const double x = speed * (1.0 / 60.0) / p / 18.0;
    gain = std::clamp(1.65 * std::pow(x, 1.35) + 0.92, 0.92, 2.75);
    ticks = std::clamp(std::round(p / 0.004), 1.0, 10.0);
  }
  add_motion(s.pending_motion.x, dx * gain);
  add_motion(s.pending_motion.y, dy * gain);
  s.motion_spread = std::max(s.motion_spread, static_cast<std::uint8_t>(ticks));
  s.motion_active = true;
  return {};
}

Status flush_trackpad_motion(TrackpadWorkerState& s) {
  if (s.motion_active) {
    if (s.motion_spread == 0) {
      s.pending_motion = {};
    } else {
      const Vec2 d{s.pending_motion.x / s.motion_spread, s.pending_motion.y / s.motion_spread};
      s.pending_motion.x -= d.x;
      s.pending_motion.y -= d.y;
      s.motion_spread -= 1;
      if (!(std::abs(d.x) < 0.025 && std::abs(d.y) < 0.025)) {
        const Vec2 e{s.subpixel_remainder.x + d.x, s.subpixel_remainder.y + d.y};
        const Vec2 r{std::round(e.x), std::round(e.y)};
        s.subpixel_remainder = {e.x - r.x, e.y - r.y};
        const std::int32_t rx = to_pixels(r.x), ry = to_pixels(r.y);
        if (rx != 0 || ry != 0) {
          const platform::MouseRecord record{rx, ry, 0, platform::kMouseMove};
          if (!send_mouse_inputs(*s.env.mouse, {&record, 1}, s.injection_notice)) {
            s.subpixel_remainder = {};
            auto injector = fallback_injector(s);
            if (!injector) return fail(injector.error());
            if (auto moved = (*injector)->move_relative(to_pixels(d.x), to_pixels(d.y)); !moved) {
              return fail("move failed: " + moved.error() + "; fallback failed");
            }
          }
        }
      }
    }
  }
  return flush_trackpad_scroll(s);
}

}  // namespace korvanet::input
