/*
 * Tests the C API by writing small cube meshes and project archives to a temporary directory,
 * loading them through the handles and comparing counts, coordinates and result codes. The fixture
 * gives each test its own directory and removes it afterwards. One test hands a cube to a function
 * written in C, while the others call the API from C++ and use the libraries below directly to
 * build projects, archives and loops. Handles are released within the tests, except for loops that
 * live on the stack.
 */
#include "wrennaface/wrennaface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "garvel/loop.h"
#include "shapes.h"
#include "wrenna/thing.h"

// Defined in a C source file, so it needs C linkage here to be found by the linker.
extern "C" int wrennaface_c_smoke(const char* cubePath);

namespace {

class CApi : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the unique name.
    char tmpl[] = "/tmp/wrennaface_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string cube(std::string const& name, double size, double x = 0) {
    std::string const p = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(p, std::ios::binary) << shapes::binaryStl(shapes::cube(size, x));
    return p;
  }
  std::filesystem::path dir_;
};

}  // namespace

TEST_F(CApi, FromC) {
  std::string const path = cube("cube.stl", 10);
  testing::internal::CaptureStdout();
  int const failedLine = wrennaface_c_smoke(path.c_str());
  // The version call is the one step expected to print; any other output on the way would fail
  // this comparison. Reading the capture before checking failedLine ends it in either case.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n versionStr: 5.9.0");
  EXPECT_EQ(failedLine, 0) << "c_api_smoke.c line " << failedLine;
}

TEST_F(CApi, TextsOfResultsAndGreeting) {
  struct Case {
    int code;
    char const* text;
  } const cases[] = {{0, "None"},
                     {1, "Null pointer input"},
                     {2, "Null pointer output"},
                     {3, "Invalid input"},
                     {7, "Unknown"},
                     {-1, "Unknown"}};
  // 7 and -1 stand for codes outside the enum, above and below it.
  for (Case const& c : cases) {
    testing::internal::CaptureStdout();
    THPrintResultString(c.code);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("\n Error: ") + c.text);
  }
  testing::internal::CaptureStdout();
  THHello();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n Hey there, Thing C API says hello! ;-) ");
}

TEST_F(CApi, ProjectOfTwoMaterialsAndTheLimitsOfArrays) {
  LibWrenna::Thing made;
  // Model g holds a cube of 10 and, at x = 20, a cube of 4 in another material; model h holds a
  // single cube of 2. The right extruder is added first so that insertion order differs from name
  // order.
  made.addInstance("g", cube("a.stl", 10), LibWrenna::Transform(), "rightExtruder");
  made.addInstance("g", cube("b.stl", 4, 20), LibWrenna::Transform(), "leftExtruder");
  made.addInstance("h", cube("c.stl", 2), LibWrenna::Transform(), "unset");
  std::string const project = (dir_ / "p.thing").string();
  made.write(project, LibWrenna::kFileFormatThing);

  THThing* thing = nullptr;
  ASSERT_EQ(THThingCreate(project.c_str(), &thing), 0);
  size_t n = 0, written = 0;
  ASSERT_EQ(THThingGetNumZSlices(&thing, 0.5, &n), 0);
  // The tallest cube sets the number: 10 / 0.5 = 20 layers.
  EXPECT_EQ(n, 20u);
  std::vector<THZSlice*> slices(50, nullptr);
  ASSERT_EQ(THThingCreateZSlices(&thing, 0.5, 50, slices.data(), &written), 0);
  // Model h is only 2 high but still gets 20 slices, because the count follows the height of the
  // project.
  EXPECT_EQ(written, 40u);  // two models of 20
  // Entries past the written ones keep their initial null, which lets all 50 be released together
  // below.
  EXPECT_EQ(slices[40], nullptr);
  // z = 1: the left extruder's loops come first, whatever the instance order.
  THLoop* loops[3] = {nullptr, nullptr, nullptr};
  // Slice 2 of the first model lies at 2 * 0.5 = 1, where both cubes of g are cut, one loop each.
  ASSERT_EQ(THZSliceCreateLoops(&slices[2], 3, loops, &written), 0);
  ASSERT_EQ(written, 2u);
  double seg[4 * 4];
  ASSERT_EQ(THLoopGetLineSegments(&loops[0], 4, seg, &written), 0);
  // Index 4 * i is the start x of segment i. The large cube ends at x = 10, so values from 20 up
  // identify the small one.
  for (size_t i = 0; i < written; ++i) EXPECT_GE(seg[4 * i], 20) << "the small cube at x = 20";
  // A capacity below the count stops early.
  THLoop* one = nullptr;
  ASSERT_EQ(THZSliceCreateLoops(&slices[2], 1, &one, &written), 0);
  EXPECT_EQ(written, 1u);
  ASSERT_EQ(THLoopGetLineSegments(&one, 2, seg, &written), 0);
  // The outline of a cube has at least four points, so the capacity of 2 is what stops the copy.
  EXPECT_EQ(written, 2u);
  THLoopsRelease(1, &one);
  THLoopsRelease(3, loops);
  THZSlicesRelease(slices.size(), slices.data());

  THModel* models[1];
  ASSERT_EQ(THThingGetModels(&thing, 1, models, &written), 0);
  EXPECT_EQ(written, 1u);
  THZSlice* slice = nullptr;
  // At z = 3 both cubes of g, 10 and 4 high, are cut, while the cube of h would already be passed.
  ASSERT_EQ(THModelCreateZSlice(&models[0], 3, &slice), 0);
  ASSERT_EQ(THZSliceGetNumLoops(&slice, &n), 0);
  EXPECT_EQ(n, 2u);
  // The refusal comes before the output is written, so slice still holds the earlier cut and the
  // release below frees it.
  EXPECT_EQ(THModelCreateZSlice(&models[0], std::nan(""), &slice), TH_RESULT_INVALID_INPUT);
  THZSliceRelease(&slice);
  EXPECT_EQ(slice, nullptr);

  // Layer heights outside the domain and null arguments are results, not undefined behaviour.
  for (double bad : {0.0, -1.0, std::nan(""), 1e-12})
    EXPECT_EQ(THThingGetNumZSlices(&thing, bad, &n), TH_RESULT_INVALID_INPUT) << bad;
  // 10 / 1e-12 would be 1e13 slices, far beyond the limit of a million. The count is cleared
  // before the attempt, so the 1 left in written by THThingGetModels becomes 0.
  EXPECT_EQ(THThingCreateZSlices(&thing, 1e-12, 1, slices.data(), &written),
            TH_RESULT_INVALID_INPUT);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(THThingGetNumModels(nullptr, &n), TH_RESULT_NULL_POINTER_INPUT);
  EXPECT_EQ(THThingGetNumModels(&thing, nullptr), TH_RESULT_NULL_POINTER_OUTPUT);
  EXPECT_EQ(THThingCreate("x.thing", nullptr), TH_RESULT_NULL_POINTER_OUTPUT);
  THThing* none = nullptr;
  // Here the address is valid and the handle behind it is null, the second case of a missing
  // handle.
  EXPECT_EQ(THThingGetLimits(&none, seg), TH_RESULT_NULL_POINTER_INPUT);
  EXPECT_EQ(THZSliceGetNumLoops(nullptr, &n), TH_RESULT_NULL_POINTER_INPUT);
  EXPECT_EQ(THZSlicesRelease(3, nullptr), TH_RESULT_NULL_POINTER_INPUT);
  EXPECT_EQ(THZSlicesRelease(0, nullptr), 0);
  THThingRelease(&thing);
}

TEST_F(CApi, MissingFilesEmptyProjectsAndTriangles) {
  THThing* thing = nullptr;
  // An absent file still yields a project, which has to be released like any other.
  ASSERT_EQ(THThingCreate((dir_ / "none.thing").c_str(), &thing), 0);
  size_t n = 9;
  ASSERT_EQ(THThingGetNumModels(&thing, &n), 0);
  EXPECT_EQ(n, 0u);
  double b[6];
  ASSERT_EQ(THThingGetLimits(&thing, b), 0);
  // The minimum lies above the maximum, which marks bounds that no model has widened.
  EXPECT_EQ(std::vector<double>(b, b + 6),
            (std::vector<double>{1e20, 1e20, 1e20, -1e20, -1e20, -1e20}));
  ASSERT_EQ(THThingGetNumZSlices(&thing, 0.3, &n), 0);
  EXPECT_EQ(n, 0u);
  THThingRelease(&thing);

  // A degenerate matrix in the project is a library failure: reported, no handle stored.
  std::map<std::string, std::vector<char>> entries;
  // The first matrix row is all zeros, so the transform flattens x and cannot be inverted.
  std::string const manifest =
      "{\"namespace\": \"x/thing.0.2.0.0\", \"instances\": {\"i\": {\"object\": \"c.stl\", "
      "\"transform\": "
      "\"t\"}}, \"transformations\": {\"t\": {\"matrix\": "
      "[[0,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}}}";
  std::string const stl = shapes::binaryStl(shapes::cube(1));
  entries["manifest.json"] = std::vector<char>(manifest.begin(), manifest.end());
  // The entry carries the name the manifest refers to, so the mesh is present and the matrix
  // remains the reason for the failure.
  entries["c.stl"] = std::vector<char>(stl.begin(), stl.end());
  std::string const flat = (dir_ / "flat.thing").string();
  LibWrenna::writeZipFile(flat.c_str(), entries);
  // Keeps the message that guarded() prints out of the test log.
  testing::internal::CaptureStderr();
  EXPECT_EQ(THThingCreate(flat.c_str(), &thing), TH_RESULT_INVALID_INPUT);
  testing::internal::GetCapturedStderr();
  // The release above left thing null, so this shows that the failed load stored nothing.
  EXPECT_EQ(thing, nullptr);

  // THLoop is the library's own Loop type, so the address of a local object serves as a handle. It
  // must not go to THLoopsRelease, which would delete it.
  garvel::Loop triangle(std::vector<garvel::Vector2>{{0, 0}, {1, 0}, {0, 1}});
  THLoop* loop = &triangle;
  double seg[12];
  size_t written = 0;
  ASSERT_EQ(THLoopGetNumLineSegments(&loop, &n), 0);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(THLoopGetLineSegments(&loop, 3, seg, &written), 0);
  EXPECT_EQ(written, 3u);
  // The last four numbers run from (0,1) back to the first point and close the triangle.
  EXPECT_EQ(std::vector<double>(seg, seg + 12),
            (std::vector<double>{0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0}));
  garvel::Loop empty;
  loop = &empty;
  ASSERT_EQ(THLoopGetLineSegments(&loop, 3, seg, &written), 0);
  // written held 3 from the call before, so the 0 shows that it is reset even when there is
  // nothing to copy.
  EXPECT_EQ(written, 0u);
}
