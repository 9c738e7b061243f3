// Helpers shared by the sources of the orientation problem.
#ifndef WRENNA_ORIENT_INTERNAL_H
#define WRENNA_ORIENT_INTERNAL_H

#include <Eigen/Core>
#include <chrono>
#include <cstdint>

#include "wrenna/connected_mesh.h"

namespace LibWrenna {
namespace detail {

// Adds the whole milliseconds of its lifetime (microseconds divided by 1000) to an accumulator.
class Timer {
 public:
  explicit Timer(std::int64_t& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
  ~Timer() {
    auto const us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    total_ += us / 1000;
  }
  Timer(Timer const&) = delete;
  Timer& operator=(Timer const&) = delete;

 private:
  std::int64_t& total_;
  std::chrono::steady_clock::time_point start_;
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
