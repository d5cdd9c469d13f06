#include "computers/stores/layout_store.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "common/text_rules.hpp"
#include "computers/stores/store_files.hpp"
#include "platform/config_dir.hpp"

namespace korvanet::computers {

namespace layout_rules {

struct Rect {
  std::string_view id;
  double left, top, right, bottom;
};

Rect rect_of(const ComputerPlacement& p) { return {p.id, p.x, p.y, p.x + p.width, p.y + p.height}; }

constexpr Rect kThisComputer{kLocalComputerId, 0, 0, 1, 1};

// `p` reaches into `r` shrunk by the inset on every side.
bool overlaps(const Rect& p, const Rect& r) {
  return p.right > r.left + kOverlapInset && r.right - kOverlapInset > p.left && p.bottom > r.top + kOverlapInset &&
         r.bottom - kOverlapInset > p.top;
}

// Edge to edge within the tolerance, sharing at least kMinSharedEdge of that edge.
bool touches(const Rect& a, const Rect& b) {
  const bool side_by_side =
      std::abs(a.right - b.left) <= kEdgeTouchTolerance || std::abs(b.right - a.left) <= kEdgeTouchTolerance;
  if (side_by_side && std::min(a.bottom, b.bottom) - std::max(a.top, b.top) >= kMinSharedEdge) return true;
  const bool stacked =
      std::abs(a.bottom - b.top) <= kEdgeTouchTolerance || std::abs(b.bottom - a.top) <= kEdgeTouchTolerance;
  return stacked && std::min(a.right, b.right) - std::max(a.left, b.left) >= kMinSharedEdge;
}

bool within_bounds(const ComputerPlacement& p) {
  const auto offset_ok = [](double v) { return std::isfinite(v) && std::abs(v) <= kMaxPlacementOffset; };
  const auto size_ok = [](double v) { return std::isfinite(v) && v >= kMinPlacementSize && v <= kMaxPlacementSize; };
  return offset_ok(p.x) && offset_ok(p.y) && size_ok(p.width) && size_ok(p.height);
}

ComputerPlacement at(const ComputerPlacement& p, double x, double y) {
  ComputerPlacement moved = p;
  moved.x = x;
  moved.y = y;
  return moved;
}

// Appends `p` when the list with it validates.
bool append_if_valid(Placements& placements, ComputerPlacement p) {
  placements.push_back(std::move(p));
  if (validate_computer_layout(placements)) return true;
  placements.pop_back();
  return false;
}

}  // namespace layout_rules

Status validate_computer_layout(std::span<const ComputerPlacement> placements) {
  using namespace layout_rules;
  if (placements.size() > kMaxLayoutPlacements) {
    return fail(fmt::format("A layout supports up to {} linked computers", kMaxLayoutPlacements));
  }
  for (std::size_t i = 0; i < placements.size(); ++i) {
    const auto& p = placements[i];
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || placements[j].id == p.id;
    if (p.id.empty() || p.id.size() > kMaxPlacementIdBytes || repeated) {
      return fail("Linked computer IDs must be unique and nonempty");
    }
    if (is_blank(p.name) || p.name.size() > kMaxPlacementNameBytes) {
      return fail("Linked computer names must be between 1 and 120 characters");
    }
    if (!within_bounds(p)) return fail("Computer positions or sizes are outside the layout bounds");
  }
  // At most 5 placements here, so this computer and them fit in fixed arrays.
  std::array<Rect, kMaxLayoutPlacements + 1> rects{};
  std::size_t count = 0;
  rects[count++] = kThisComputer;
  for (const auto& p : placements) {
    const Rect r = rect_of(p);
    for (std::size_t i = 0; i < count; ++i) {
      if (overlaps(r, rects[i])) return fail(p.name + " overlaps another computer");
    }
    rects[count++] = r;
  }
  // Connected: reached from this computer through touching edges. Ids are unique and "local" is
  // taken, so a flag per rectangle is the set of connected ids.
  std::array<bool, kMaxLayoutPlacements + 1> connected{};
  connected[0] = true;
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t a = 0; a < count; ++a) {
      for (std::size_t b = 0; b < count; ++b) {
        if (connected[b] && touches(rects[a], rects[b])) {
          if (!connected[a]) grew = true;
          connected[a] = true;
          break;
        }
      }
    }
  }
  // A placement named "local" stands for this computer already, so it never counts as reached.
  std::size_t reached = 1;
  for (std::size_t i = 1; i < count; ++i) {
    if (connected[i] && rects[i].id != kLocalComputerId) ++reached;
  }
  if (reached < count) return fail("Every linked computer must touch this computer or another linked computer");
  return {};
}

Status place_new_computer(Placements& placements, const ComputerPlacement& placement) {
  using namespace layout_rules;
  if (placements.size() >= kMaxLayoutPlacements) {
    return fail(fmt::format("You can link up to {} computers", kMaxLayoutPlacements));
  }
  const std::size_t anchors = placements.size() + 1;
  for (std::size_t i = 0; i < anchors; ++i) {
    // Copied: appending may move the list.
    const ComputerPlacement anchor =
        i == 0 ? ComputerPlacement{kLocalComputerId, "", 0, 0, 1, 1, true} : placements[i - 1];
    const std::array<std::pair<double, double>, 4> spots = {{
        {anchor.x + anchor.width, anchor.y},      // right
        {anchor.x - placement.width, anchor.y},   // left
        {anchor.x, anchor.y - placement.height},  // above
        {anchor.x, anchor.y + anchor.height},     // below
    }};
    for (const auto& [x, y] : spots) {
      if (append_if_valid(placements, at(placement, x, y))) return {};
    }
  }
  return fail("No adjacent space is available for this computer");
}

Status remove_computer_from_layout(Placements& placements, std::string_view id) {
  std::erase_if(placements, [&](const ComputerPlacement& p) { return p.id == id; });
  if (validate_computer_layout(placements)) return {};
  Placements rest = std::move(placements);
  placements.clear();
  for (const auto& p : rest) {
    if (layout_rules::append_if_valid(placements, p)) continue;
    if (auto placed = place_new_computer(placements, p); !placed) return placed;
  }
  return validate_computer_layout(placements);
}

Result<Placements> localize_shared_layout(std::span<const ComputerPlacement> received, std::string_view sender_id,
                                          std::string_view sender_name, std::string_view own_id) {
  if (auto valid = validate_computer_layout(received); !valid) return fail(std::move(valid.error()));
  const auto own = std::find_if(received.begin(), received.end(), [&](const auto& p) { return p.id == own_id; });
  if (own == received.end()) return fail("The shared arrangement does not include this computer");
  const ComputerPlacement& m = *own;
  Placements out;
  out.reserve(received.size());
  // 0 - v, not -v: a placement at 0 gives the sender 0.0, never "-0.0" in the file.
  out.push_back(ComputerPlacement{std::string(sender_id), std::string(sender_name), 0.0 - m.x / m.width,
                                  0.0 - m.y / m.height, 1 / m.width, 1 / m.height, true});
  for (auto it = received.begin(); it != received.end(); ++it) {
    if (it == own) continue;
    out.push_back(ComputerPlacement{it->id, it->name, (it->x - m.x) / m.width, (it->y - m.y) / m.height,
                                    it->width / m.width, it->height / m.height, it->enabled});
  }
  if (auto valid = validate_computer_layout(out); !valid) return fail(std::move(valid.error()));
  return out;
}

ComputerLayoutStore load_computer_layout() { return load_computer_layout(platform::config_dir()); }

ComputerLayoutStore load_computer_layout(const std::optional<std::filesystem::path>& config_dir) {
  ComputerLayoutStore store;
  const auto hold = [&](std::string error) { *store.load_error->lock_or_fatal() = std::move(error); };
  if (!config_dir) {
    hold("Configuration directory unavailable");
    return store;
  }
  store.path = *config_dir / kComputerLayoutFile;
  auto text = read_store_file(*store.path);
  if (!text) {
    hold(kLayoutUnreadablePrefix + text.error());
    return store;
  }
  if (!*text) return store;
  auto layout = parse_computer_layout_text(**text);
  if (!layout) {
    hold(kLayoutUnreadablePrefix + layout.error());
    return store;
  }
  if (auto valid = validate_computer_layout(layout->computers); !valid) {
    hold(std::move(valid.error()));
    return store;
  }
  *store.layout->lock_or_fatal() = std::move(layout->computers);
  return store;
}

Result<Placements> snapshot_computer_layout(const ComputerLayoutStore& store) {
  auto layout = store.layout->lock();
  if (!layout) return fail(std::move(layout.error()));
  return **layout;
}

Result<Placements> get_computer_layout(const ComputerLayoutStore& store) {
  if (auto held = without_load_error(*store.load_error); !held) return fail(std::move(held.error()));
  return snapshot_computer_layout(store);
}

namespace layout_rules {

Status write_layout_text(const ComputerLayoutStore& store, const std::string& text) {
  return write_store_file(store.path, "invalid layout path", "the computer layout", text, platform::FileAccess::normal);
}

Status write_layout(const ComputerLayoutStore& store, std::span<const ComputerPlacement> placements) {
  if (!store.path) return fail("configuration directory unavailable");
  if (!store.path->has_parent_path()) return fail("invalid layout path");
  auto text = write_computer_layout_file(placements);
  if (!text) return fail(std::move(text.error()));
  return write_layout_text(store, *text);
}

// The file's text for `placements`, validated, with the version of the list it replaces.
Result<std::optional<server::StoreDraft>> draft_layout(const ComputerLayoutStore& store,
                                                       std::span<const ComputerPlacement> placements) {
  if (auto valid = validate_computer_layout(placements); !valid) return fail(std::move(valid.error()));
  if (!store.path) return fail("configuration directory unavailable");
  if (!store.path->has_parent_path()) return fail("invalid layout path");
  auto text = write_computer_layout_file(placements);
  if (!text) return fail(std::move(text.error()));
  return std::optional<server::StoreDraft>(server::StoreDraft{std::move(*text), store.version->load()});
}

// Under "computer layout": the list replaced and the version moved on.
Status replace_layout(const ComputerLayoutStore& store, Placements placements) {
  auto layout = store.layout->lock();
  if (!layout) return fail(std::move(layout.error()));
  **layout = std::move(placements);
  store.version->fetch_add(1);
  return {};
}

}  // namespace layout_rules

Result<Placements> save_computer_layout_store(const ComputerLayoutStore& store,
                                              std::span<const ComputerPlacement> placements) {
  // Looked at first: "computer store error" comes before "computer layout".
  if (auto held = without_load_error(*store.load_error); !held) return fail(std::move(held.error()));
  const server::WriteStoreText write = [&](const std::string& text) {
    return layout_rules::write_layout_text(store, text);
  };
  Placements copy(placements.begin(), placements.end());
  // The list's own lock stands for the state: a change made meanwhile (a reset) moves the version.
  Status saved = store.writer->save(
      *store.layout, write, [&](Placements&) { return layout_rules::draft_layout(store, copy); },
      [&](const Placements&) { return store.version->load(); },
      [&](Placements& live, Status written) -> Status {
        if (!written) return written;
        live = copy;
        store.version->fetch_add(1);
        return {};
      });
  if (!saved) return fail(std::move(saved.error()));
  return copy;
}

Result<std::optional<Placements>> change_computer_layout(const ComputerLayoutStore& store,
                                                         Guarded<std::monostate>& update, const LayoutChange& change) {
  const server::WriteStoreText write = [&](const std::string& text) {
    return layout_rules::write_layout_text(store, text);
  };
  std::optional<Placements> next;
  bool written_before = false;  // a write of an outdated draft: the file must follow the list again
  Status saved = store.writer->save(
      update, write,
      [&](std::monostate&) -> Result<std::optional<server::StoreDraft>> {
        const auto current = get_computer_layout(store);
        auto changed = change(current);
        if (!changed) return fail(std::move(changed.error()));
        next = std::move(*changed);
        if (!next && !written_before) return std::optional<server::StoreDraft>();
        if (!next && !current) return fail(current.error());
        written_before = true;
        return layout_rules::draft_layout(store, next ? *next : *current);
      },
      [&](const std::monostate&) { return store.version->load(); },
      [&](std::monostate&, Status written) -> Status {
        if (!written || !next) return written;
        return layout_rules::replace_layout(store, *next);
      });
  if (!saved) return fail(std::move(saved.error()));
  return next;
}

Status clear_computer_layout(const ComputerLayoutStore& store) {
  auto error = store.load_error->lock();
  if (!error) return fail(std::move(error.error()));
  auto layout = store.layout->lock();
  if (!layout) return fail(std::move(layout.error()));
  if (**error) {
    if (auto kept = keep_unreadable_store_file(store.path, ***error); !kept) return kept;
  }
  if (auto written = layout_rules::write_layout(store, {}); !written) return written;
  (*layout)->clear();
  store.version->fetch_add(1);
  (*error)->reset();
  return {};
}

}  // namespace korvanet::computers
