// The slicing interfaces are implemented in one shared library (here a test library standing in
// for the project library) and used from another binary: type information must be shared.
#include "garvel/slicing.h"

#include <gtest/gtest.h>

#include "test_models.h"

namespace {

// Each cast from an interface pointer to a concrete class compares type information used in this
// binary with that of an object created by makeLayout(). Separate copies on either side could make
// the casts fail although the object is right.
TEST(SlicingTest, DynamicCastAcrossLibraries) {
  std::unique_ptr<garvel::Layout> layout = garvel_test::makeLayout();
  EXPECT_NE(dynamic_cast<garvel_test::BoxLayout*>(layout.get()), nullptr);
  ASSERT_TRUE(layout->loadLayout("boxes:2"));
  auto const models = layout->getModels();
  ASSERT_EQ(models.size(), 2u);
  // The first box has i = 1: odd, so its material is rightExtruder.
  auto* box = dynamic_cast<garvel_test::BoxModel*>(models[0].get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->name(), "box1");
  EXPECT_EQ(box->material(), "rightExtruder");
  EXPECT_NE(std::dynamic_pointer_cast<garvel_test::BoxModel>(models[1]), nullptr);
  EXPECT_EQ(dynamic_cast<garvel_test::BoxLayout*>(static_cast<garvel::Layout*>(nullptr)), nullptr);
  // Dereferencing gives typeid the object's dynamic type, not the declared Model.
  EXPECT_EQ(typeid(*models[0]), typeid(garvel_test::BoxModel));
}

TEST(SlicingTest, ContractOfModelsAndSlices) {
  std::unique_ptr<garvel::Layout> layout = garvel_test::makeLayout();
  EXPECT_FALSE(layout->loadLayout("nothing"));
  ASSERT_TRUE(layout->loadLayout("boxes:2"));
  auto const first = layout->getModels();
  auto const second = layout->getModels();
  EXPECT_EQ(first[0].get(), second[0].get());  // the same objects

  // The second box has size 2 and material leftExtruder.
  garvel::Model& m = *first[1];
  EXPECT_TRUE(m.getLimits().uninitialized());
  // Before preparation the material is already a key, but its list of loops is empty.
  garvel::ZSlice unprepared = m.getSlice(0.5);
  ASSERT_EQ(unprepared.size(), 1u);
  EXPECT_TRUE(unprepared.begin()->second.empty());

  m.prepareForSlicing();
  EXPECT_EQ(m.getLimits().zmax, 2);
  garvel::ZSlice slice = m.getSlice(0.5);
  // Indexing inserts a missing material with no loops, while at() below throws for one.
  slice["rightExtruder"];
  EXPECT_EQ(slice.getMaterials(), (std::vector<std::string>{"leftExtruder", "rightExtruder"}));
  EXPECT_EQ(slice.at("leftExtruder").size(), 1u);
  EXPECT_THROW(slice.at("middle"), std::out_of_range);
  garvel::ZSlice const copy = slice;
  EXPECT_EQ(copy.at("leftExtruder").front().size(), 4u);
  EXPECT_TRUE(garvel::ZSlice().getMaterials().empty());

  // Scaling discards the limits, so prepareForSlicing() is needed again.
  m.updateScale(2, 2, 2);
  EXPECT_TRUE(m.getLimits().uninitialized());
}

}  // namespace
