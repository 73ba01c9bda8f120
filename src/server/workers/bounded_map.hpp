// A hash map that keeps at most `capacity` entries: inserting a new key into a
// full map evicts the least recently inserted one; inserting a present key
// again replaces its value and makes it the most recent. Not synchronised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zodazive_zu::workers::answers {

template <class K, class V>
class BoundedHashMap {
 public:
  explicit BoundedHashMap(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    map_.reserve(capacity_);
  }

  void insert(K key, V value) {
    if (auto it = map_.find(key); it != map_.end()) {
      order_.erase(it->second.second);
      map_.erase(it);
    } else if (map_.size() >= capacity_) {
      map_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    map_.emplace(std::move(key), Entry{std::move(value), order_.begin()});
  }

  // Takes the value out; none when the key is absent.
  std::optional<V> take(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V value = std::move(it->second.first);
    order_.erase(it->second.second);
    map_.erase(it);
    return value;
  }

  void remove(const K& key) { (void)take(key); }
  bool contains(const K& key) const { return map_.contains(key); }
  void clear() {
    map_.clear();
    order_.clear();
  }
  std::size_t size() const { return map_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Keys, the most recently inserted first.
  const std::list<K>& order() const { return order_; }

 private:
  using Entry = std::pair<V, typename std::list<K>::iterator>;
  std::size_t capacity_;
  std::unordered_map<K, Entry> map_;
  std::list<K> order_;
};

}  // namespace zodazive_zu::workers::answers
