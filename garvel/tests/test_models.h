// A small implementation of the slicing interfaces in a shared library of its own, standing in
// for the project library.
#ifndef GARVEL_TESTS_TEST_MODELS_H
#define GARVEL_TESTS_TEST_MODELS_H

#include <memory>
#include <string>
#include <vector>

#include "garvel/slicing.h"

// Built with hidden symbols like the shipped libraries: what the test program reaches is exported,
// the classes whole, since it casts to them.
#define GARVEL_TEST_MODELS_EXPORT __attribute__((visibility("default")))

namespace garvel_test {

// A box of the given size standing on z = 0, of one material.
class GARVEL_TEST_MODELS_EXPORT BoxModel : public garvel::Model {
 public:
  BoxModel(std::string name, std::string material, double size);
  void prepareForSlicing() override;
  garvel::Limits getLimits() const override;
  bool isWatertight() const override { return true; }
  garvel::ZSlice getSlice(double z) override;
  void updateScale(float x, float y, float z) override;
  std::string const& material() const { return material_; }

 private:
  std::string material_;
  double size_;
  float scale_[3] = {1, 1, 1};
  bool prepared_ = false;
  garvel::Limits limits_;
};

class GARVEL_TEST_MODELS_EXPORT BoxLayout : public garvel::Layout {
 public:
  // "boxes:<n>" loads n boxes of sizes 1..n; anything else fails.
  bool loadLayout(std::string const& path) override;
  std::vector<std::shared_ptr<garvel::Model>> getModels() const override { return models_; }

 private:
  std::vector<std::shared_ptr<garvel::Model>> models_;
};

// Made inside the library, so the objects' type information is the library's.
GARVEL_TEST_MODELS_EXPORT std::unique_ptr<garvel::Layout> makeLayout();

}  // namespace garvel_test

#endif
