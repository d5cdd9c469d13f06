// The live state that devices receive whole in "state.snapshot" and part by part in "state.patch".
#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "security/device.hpp"

namespace korvanet::server {

// A subsystem's typed record kept in the snapshot, under "state lock" with the rest. The hub knows
// it only by the keys it writes into every "state.snapshot".
class SnapshotPart {
 public:
  virtual ~SnapshotPart() = default;
  virtual void write_to(nlohmann::json& state) const = 0;
  virtual std::unique_ptr<SnapshotPart> clone() const = 0;
};

// The base of a part type `T`: gives it its copy.
template <class T>
class SnapshotPartOf : public SnapshotPart {
 public:
  std::unique_ptr<SnapshotPart> clone() const override { return std::make_unique<T>(static_cast<const T&>(*this)); }
};

// The subsystems' parts, at most one per type, in the order they were put; a copy copies them.
class SnapshotParts {
 public:
  SnapshotParts() = default;
  SnapshotParts(const SnapshotParts& other) { *this = other; }
  SnapshotParts& operator=(const SnapshotParts& other) {
    if (this == &other) return *this;
    std::vector<Entry> copied;
    copied.reserve(other.parts_.size());
    for (const auto& e : other.parts_) copied.push_back({e.type, e.part->clone()});
    parts_ = std::move(copied);
    return *this;
  }
  SnapshotParts(SnapshotParts&&) noexcept = default;
  SnapshotParts& operator=(SnapshotParts&&) noexcept = default;

  // The part of type `T`, or null when its subsystem put none.
  template <class T>
  T* find() {
    for (auto& e : parts_) {
      if (e.type == std::type_index(typeid(T))) return static_cast<T*>(e.part.get());
    }
    return nullptr;
  }
  template <class T>
  const T* find() const {
    return const_cast<SnapshotParts*>(this)->find<T>();
  }

  // Replaces the part of type `T`, or adds it.
  template <class T>
  T& put(T value) {
    if (T* found = find<T>()) {
      *found = std::move(value);
      return *found;
    }
    parts_.push_back({std::type_index(typeid(T)), std::make_unique<T>(std::move(value))});
    return static_cast<T&>(*parts_.back().part);
  }

  void write_to(nlohmann::json& state) const {
    for (const auto& e : parts_) e.part->write_to(state);
  }

 private:
  struct Entry {
    std::type_index type;
    std::unique_ptr<SnapshotPart> part;
  };
  std::vector<Entry> parts_;
};

struct StateSnapshot {
  std::string desktop_platform = "windows";
  // The media, lyrics, system and OBS parts are each kept as their own JSON value until the
  // subsystems that own those records replace them with typed parts.
  nlohmann::json music = nlohmann::json::object();
  nlohmann::json lyrics = nlohmann::json::object();
  nlohmann::json system = nlohmann::json::object();
  nlohmann::json obs = nlohmann::json::object();
  std::vector<security::Device> devices;
  // The deck's profiles, among others.
  SnapshotParts parts;
};

// The hub's six keys and every part's.
nlohmann::json serialize_state_snapshot(const StateSnapshot& snapshot);

}  // namespace korvanet::server
