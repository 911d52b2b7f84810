// A map bounded by the bytes of its values that forgets its oldest entries first (internal). Not synchronised:
// the repository guards it with its lock.
#pragma once

#include <deque>
#include <memory>
#include <unordered_map>

namespace morrowfen::repository {

template <typename K, typename V, typename Hash = std::hash<K>>
class FifoCache {
 public:
  explicit FifoCache(size_t capacity = 0) : capacity_(capacity) {}
  void SetCapacity(size_t c) { capacity_ = c; }

  std::shared_ptr<const V> Get(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second.Value;
  }

  // A value larger than the whole capacity is not kept. A second store of a key keeps the first value (both are
  // equal: decoding is deterministic).
  void Put(const K& key, std::shared_ptr<const V> value, size_t bytes) {
    if (bytes > capacity_ || map_.contains(key)) return;
    while (used_ + bytes > capacity_ && !order_.empty()) {
      auto it = map_.find(order_.front());
      used_ -= it->second.Bytes;
      map_.erase(it);
      order_.pop_front();
    }
    map_.emplace(key, Entry{std::move(value), bytes});
    order_.push_back(key);
    used_ += bytes;
  }

 private:
  struct Entry {
    std::shared_ptr<const V> Value;
    size_t Bytes;
  };
  size_t capacity_;
  size_t used_ = 0;
  std::unordered_map<K, Entry, Hash> map_;
  std::deque<K> order_;
};

}  // namespace morrowfen::repository
