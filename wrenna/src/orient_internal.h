// Helpers shared by the sources of the orientation problem.
#ifndef WRENNA_ORIENT_INTERNAL_H
#define WRENNA_ORIENT_INTERNAL_H

#include <Eigen/Core>
#include <cstdint>

#include "local_clock.h"
#include "wrenna/connected_mesh.h"

namespace LibWrenna {
namespace detail {

// Adds the whole milliseconds between its construction and stop() on the local clock
// (microseconds divided by 1000, truncated) to an accumulator. Both readings throw when the clock
// cannot be had as local time, so stop() is called at the end of the measured work rather than by
// the destructor; work that fails adds nothing. A clock set back adds nothing either: the
// accumulators only grow.
class Timer {
 public:
  explicit Timer(std::int64_t& total) : total_(total), startUs_(localMicroseconds()) {}
  void stop() {
    std::int64_t const us = localMicroseconds() - startUs_;
    if (us > 0) total_ += us / 1000;
  }
  Timer(Timer const&) = delete;
  Timer& operator=(Timer const&) = delete;

 private:
  std::int64_t& total_;
  std::int64_t const startUs_;
};

// Half the length of the cross product of the face's sector vectors at its first halfedge.
inline double faceArea(ConnectedMesh const& s, OpenMesh::FaceHandle f) {
  return s.calc_sector_area(s.halfedge_handle(f));
}

// The unit normal (zero for a degenerate face), as floats.
inline Eigen::Vector3f faceNormal(ConnectedMesh const& s, OpenMesh::FaceHandle f) {
  auto const n = s.calc_face_normal(f);
  return Eigen::Vector3f(static_cast<float>(n[0]), static_cast<float>(n[1]),
                         static_cast<float>(n[2]));
}

}  // namespace detail
}  // namespace LibWrenna

#endif
