// AxisList: a per-axis list with its storage in place. A machine has at most seven named axes, so
// blocks and raw moves keep their per-axis values without a heap allocation per move.
#ifndef ACCELERATION_AXIS_LIST_H_
#define ACCELERATION_AXIS_LIST_H_

#include <algorithm>
#include <boost/throw_exception.hpp>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>

namespace acceleration {

// Keeps up to eight values in an array inside the object, with a count of those in use. The sized
// and list constructors, assign and push_back all set that count through resize, which throws
// before it changes anything when more than kMaxAxes are asked for, so size_ stays within the
// array. Element access works straight on the array, and the caller must keep the index below
// size().
inline constexpr std::size_t kMaxAxes = 8;

template <typename T>
class AxisList {
 public:
  AxisList() = default;
  explicit AxisList(std::size_t n, const T& value = T()) { resize(n, value); }
  AxisList(std::initializer_list<T> values) {
    resize(values.size());
    std::copy(values.begin(), values.end(), data_);
  }
  template <typename Container>
  static AxisList From(const Container& c) {
    AxisList list(c.size());
    std::copy(c.begin(), c.end(), list.data_);
    return list;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void resize(std::size_t n, const T& value = T()) {
    if (n > kMaxAxes) BOOST_THROW_EXCEPTION(std::length_error("too many axes for a per-axis list"));
    // Growing from 2 to 4 writes slots 2 and 3 only; shrinking writes nothing.
    for (std::size_t i = size_; i < n; ++i) data_[i] = value;
    size_ = n;
  }
  void assign(std::size_t n, const T& value) {
    // Dropping to zero first makes the next resize overwrite all slots below n, not just added
    // ones.
    resize(0);
    resize(n, value);
  }
  void push_back(const T& value) {
    resize(size_ + 1);
    data_[size_ - 1] = value;
  }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  bool operator==(const AxisList& o) const {
    return size_ == o.size_ && std::equal(begin(), end(), o.begin());
  }
  bool operator!=(const AxisList& o) const { return !(*this == o); }

 private:
  T data_[kMaxAxes] = {};
  std::size_t size_ = 0;
};

}  // namespace acceleration

#endif  // ACCELERATION_AXIS_LIST_H_
