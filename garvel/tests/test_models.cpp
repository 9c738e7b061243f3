/*
 * Builds boxes from a text such as "boxes:2" and slices them into rectangles. A layout creates the
 * boxes, and each box computes its limits from size and scale when prepared. Slicing reads only
 * those limits, so preparation must come first and must be repeated after a scale change.
 */
#include "test_models.h"

#include <string>

namespace garvel_test {

BoxModel::BoxModel(std::string name, std::string material, double size)
    : garvel::Model(std::move(name)), material_(std::move(material)), size_(size) {}

void BoxModel::prepareForSlicing() {
  limits_ = garvel::Limits();
  limits_.grow(0, 0, 0);
  limits_.grow(size_ * scale_[0], size_ * scale_[1], size_ * scale_[2]);
  prepared_ = true;
}

garvel::Limits BoxModel::getLimits() const { return limits_; }

garvel::ZSlice BoxModel::getSlice(double z) {
  garvel::ZSlice slice;
  // Indexing creates the material's entry even when no loop follows.
  std::list<garvel::Loop>& loops = slice[material_];
  if (prepared_ && z >= limits_.zmin && z <= limits_.zmax) {
    double const x = limits_.xmax, y = limits_.ymax;
    // Four corners, clockwise for a positive size and scale; the first is not repeated at the end.
    loops.push_back(garvel::Loop(std::vector<garvel::Vector2>{{0, 0}, {0, y}, {x, y}, {x, 0}}));
  }
  return slice;
}

void BoxModel::updateScale(float x, float y, float z) {
  scale_[0] = x;
  scale_[1] = y;
  scale_[2] = z;
  prepared_ = false;
  limits_ = garvel::Limits();
}

bool BoxLayout::loadLayout(std::string const& path) {
  std::string const prefix = "boxes:";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  int const n = std::stoi(path.substr(prefix.size()));
  models_.clear();
  // For n = 2 this makes box1 (rightExtruder, size 1) and box2 (leftExtruder, size 2).
  for (int i = 1; i <= n; ++i)
    models_.push_back(std::make_shared<BoxModel>("box" + std::to_string(i),
                                                 i % 2 ? "rightExtruder" : "leftExtruder", i));
  return true;
}

std::unique_ptr<garvel::Layout> makeLayout() { return std::make_unique<BoxLayout>(); }

}  // namespace garvel_test
