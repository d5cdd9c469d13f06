// Two-finger scrolling: deltas become wheel units (a tenth of a notch) spread over the ticks the
// events earn, smoothed per tick, and continued as decaying momentum after a fast lift.
#include <algorithm>
#include <cmath>

#include "input/trackpad_injection.hpp"
#include "input/trackpad_worker.hpp"

namespace korvanet::input {

namespace {

constexpr std::int32_t kWheelUnit = 12;

double elapsed_seconds(TrackpadClock::duration d) { return std::chrono::duration<double>(d).count(); }

// The scroll curve on a delta already in units: near-linear for small deltas, +34 % at 34 units.
double curve(double x) {
  const double a = std::abs(x);
  if (a < 0.01) return 0;
  return std::copysign(a * (1.0 + 0.34 * std::pow(a / 34.0, 0.72)), x);
}

double clamp_velocity(double v) { return std::clamp(v, -160.0, 160.0); }

bool has_pending(const Vec2& v) { return std::abs(v.x) >= 0.01 || std::abs(v.y) >= 0.01; }

std::pair<double, double> wanted_signs(bool natural) { return natural ? std::pair{1.0, -1.0} : std::pair{-1.0, 1.0}; }

}  // namespace

Status apply_trackpad_scroll(TrackpadWorkerState& s, const trackpad_event::Scroll& scroll) {
  if (scroll.natural) {
    const auto wanted = wanted_signs(*scroll.natural);
    if (s.scroll_signs != wanted) {
      // What is pending still scrolls the old way.
      if (auto r = flush_trackpad_scroll(s); !r) return r;
      s.scroll_signs = wanted;
    }
  }
  if (!s.scroll_contact_active) {
    full_reset(s);
    s.scroll_contact_active = true;
  }
  const TrackpadTime now = trackpad_event_time(s);
  std::optional<double> interval;
  if (s.last_scroll_at) interval = elapsed_seconds(now - *s.last_scroll_at);
  double r = 1.0 / 60.0;
  if (scroll.dt) {
    if (*scroll.dt > 0 && std::isfinite(*scroll.dt)) r = *scroll.dt;
  } else if (interval && *interval > 0 && std::isfinite(*interval)) {
    r = *interval;
  }
  s.last_scroll_at = now;
  const double ticks = std::clamp(std::round(std::clamp(r, 0.004, 1.0 / 30.0) / 0.004), 1.0, 8.0);
  s.scroll_budget = static_cast<std::uint8_t>(std::min(255.0, s.scroll_budget + ticks));
  s.pending_scroll.x += scroll.dx;
  s.pending_scroll.y += scroll.dy;
  return {};
}

Status flush_trackpad_scroll(TrackpadWorkerState& s) {
  const auto [h, v] = s.scroll_signs;
  const Vec2 input = s.pending_scroll;
  s.pending_scroll = {};
  Vec2 out;
  bool from_momentum = false;
  if (has_pending(input)) {
    s.scroll_contact_active = true;
    s.momentum_active = false;
    s.momentum_ticks = 0;
    const std::uint8_t spread = std::max<std::uint8_t>(s.scroll_budget, 1);
    s.scroll_budget = 0;
    s.scroll_spread = spread;
    const Vec2 target{curve(input.x * 0.18 * h) / spread, curve(input.y * 0.18 * v) / spread};
    s.scroll_velocity.x = clamp_velocity(s.scroll_velocity.x + (target.x - s.scroll_velocity.x) * 0.82);
    s.scroll_velocity.y = clamp_velocity(s.scroll_velocity.y + (target.y - s.scroll_velocity.y) * 0.82);
    out = s.scroll_velocity;
  } else if (s.scroll_contact_active) {
    // Resting fingers repeat the velocity for the earned ticks, then let it die away.
    if (s.scroll_spread == 0) {
      s.scroll_velocity.x *= 0.48;
      s.scroll_velocity.y *= 0.48;
    }
    out = s.scroll_velocity;
  } else if (s.momentum_active) {
    const double speed =
        std::sqrt(s.scroll_velocity.x * s.scroll_velocity.x + s.scroll_velocity.y * s.scroll_velocity.y);
    const double factor = speed > 4 && s.momentum_ticks < 20 ? 0.9975 : speed > 36 ? 0.995 : speed > 9 ? 0.991 : 0.982;
    s.scroll_velocity.x *= factor;
    s.scroll_velocity.y *= factor;
    if (s.momentum_ticks < 65535) ++s.momentum_ticks;
    out = s.scroll_velocity;
    from_momentum = true;
  } else {
    return {};
  }

  if (std::abs(out.x) < 0.04 && std::abs(out.y) < 0.04) {
    if (from_momentum) scroll_reset(s);
    s.scroll_velocity = {};
    return {};
  }
  if (s.scroll_spread > 0) --s.scroll_spread;

  auto units = [](double sum) { return std::abs(sum) >= 0.08 ? std::round(sum) : 0.0; };
  const Vec2 sum{out.x + s.scroll_remainder.x, out.y + s.scroll_remainder.y};
  const double nx = units(sum.x), ny = units(sum.y);
  s.scroll_remainder = {std::clamp(sum.x - nx, -0.95, 0.95), std::clamp(sum.y - ny, -0.95, 0.95)};
  const auto n_x = static_cast<std::int32_t>(std::clamp(nx, -12.0, 12.0));
  const auto n_y = static_cast<std::int32_t>(std::clamp(ny, -12.0, 12.0));

  bool horizontal_refused = false;
  bool vertical_refused = false;
  if (n_x != 0) {
    const platform::MouseRecord record{0, 0, n_x * kWheelUnit, platform::kMouseHorizontalWheel};
    horizontal_refused = !send_mouse_inputs(*s.env.mouse, {&record, 1}, s.injection_notice);
  }
  if (!horizontal_refused && n_y != 0) {
    const platform::MouseRecord record{0, 0, n_y * kWheelUnit, platform::kMouseWheel};
    vertical_refused = !send_mouse_inputs(*s.env.mouse, {&record, 1}, s.injection_notice);
  }
  // Axes the records did not deliver go through the fallback injector, horizontal first.
  if (horizontal_refused) {
    auto injector = fallback_injector(s);
    if (!injector) return fail(injector.error());
    if (auto r = fallback_scroll(**injector, n_x, platform::ScrollAxis::horizontal); !r) {
      return fail("horizontal scroll failed: " + r.error());
    }
  }
  if (vertical_refused || (horizontal_refused && n_y != 0)) {
    auto injector = fallback_injector(s);
    if (!injector) return fail(injector.error());
    if (auto r = fallback_scroll(**injector, n_y, platform::ScrollAxis::vertical); !r) {
      return fail("vertical scroll failed: " + r.error());
    }
  }
  return {};
}

Status start_scroll_fling(TrackpadWorkerState& s, double x, double y) {
  if (!s.scroll_contact_active) return {};
  if (has_pending(s.pending_scroll)) {
    if (auto r = flush_trackpad_scroll(s); !r) return r;
  }
  s.scroll_contact_active = false;
  s.scroll_budget = 0;
  s.scroll_spread = 0;
  s.last_scroll_at.reset();
  if (std::abs(x) < 0.01 && std::abs(y) < 0.01) {
    scroll_reset(s);
    return {};
  }
  const auto [h, v] = s.scroll_signs;
  const Vec2 e{0.375 * curve(x * 0.18 * h), 0.375 * curve(y * 0.18 * v)};
  const double speed = std::max(std::sqrt(e.x * e.x + e.y * e.y), std::sqrt(s.scroll_velocity.x * s.scroll_velocity.x +
                                                                            s.scroll_velocity.y * s.scroll_velocity.y));
  if (speed < 0.12) {
    scroll_reset(s);
    return {};
  }
  const double gain = std::clamp(1.08 + 0.34 * std::min(speed / 42.0, 1.0), 1.08, 1.42);
  s.scroll_velocity = {clamp_velocity(gain * e.x), clamp_velocity(gain * e.y)};
  s.momentum_active = true;
  s.momentum_ticks = 0;
  return {};
}

}  // namespace korvanet::input
