// A map that keeps only its newest entries.
//
// For bookkeeping that gains an entry per event and loses it only on a later
// event that may never come (a click on a banner): past `capacity` entries,
// the oldest inserted goes. Not thread-safe: the owner's lock guards it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zentrel {

template <class K, class V>
class RecentMap {
 public:
  explicit RecentMap(size_t capacity) : capacity_(capacity) {}

  // Adds or replaces the entry of `key`, which becomes the newest; then
  // drops the oldest entries beyond the capacity.
  void insert_or_assign(const K& key, V value) {
    erase(key);
    order_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(order_.end()));
    while (order_.size() > capacity_) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
  }
  // The value of `key`, if held.
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // Removes and returns the value of `key`, if held.
  std::optional<V> take(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    V value = std::move(it->second->second);
    order_.erase(it->second);
    index_.erase(it);
    return value;
  }
  void erase(const K& key) { (void)take(key); }
  size_t size() const { return order_.size(); }

 private:
  const size_t capacity_;
  std::list<std::pair<K, V>> order_;  // oldest first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace zentrel
