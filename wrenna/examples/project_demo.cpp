// Builds a two-instance project from one mesh file, writes it, loads it back, reports its
// gaggles, bounds and z-slices, picks a ray and writes the project and a PLY again.
// Usage: project_demo MESH.stl WORK_DIR
#include <iostream>

#include "wrenna/io_error.h"
#include "wrenna/ray_pick.h"
#include "wrenna/thing.h"

// Takes a project through a full round trip: build, write, load, query, write again. Two projects
// are used in turn, and what is reported after the first write is asked of the loaded one, so it
// shows what survived the file. The steps share the working directory, where two.thing must be
// written before it can be loaded.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: project_demo MESH.stl WORK_DIR\n";
    return 2;
  }
  std::string const mesh = argv[1], dir = argv[2];
  try {
    {
      // The inner scope destroys this project before the load, so the two never exist together.
      LibWrenna::Thing made;
      made.addInstance("left", mesh, LibWrenna::Transform(), "leftExtruder");
      LibWrenna::Transform moved;
      moved.translation = Eigen::Vector3f(40, 0, 0);
      // The angle is in radians, about 29 degrees around z.
      moved.rotation = Eigen::Quaternionf(Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitZ()));
      made.addInstance("right", mesh, moved, "rightExtruder");
      made.write(dir + "/two.thing", LibWrenna::kFileFormatThing);
      std::cout << "wrote two.thing: " << made.gaggles().size() << " gaggles, "
                << made.meshes().size() << " mesh\n";
    }
    LibWrenna::Thing thing;
    // Loading can fail by returning false as well as by throwing, so both ways end in exit code 1.
    if (!thing.loadLayout(dir + "/two.thing")) {
      std::cerr << "two.thing did not load\n";
      return 1;
    }
    garvel::Limits const box = thing.getLimits();
    std::cout << "bounds: x " << box.xmin << " .. " << box.xmax << ", y " << box.ymin << " .. "
              << box.ymax << ", z " << box.zmin << " .. " << box.zmax << "\n";
    std::size_t const perGaggle = thing.getNumZSlices(0.3);
    auto const slices = thing.getZSlices(0.3);
    std::cout << "z-slices at 0.3 mm: " << perGaggle << " per gaggle, " << slices.size()
              << " in all\n";
    for (std::size_t g = 0; g < thing.gaggles().size(); ++g) {
      auto const& gaggle = *thing.gaggles()[g];
      // The slices of all gaggles lie in one flat sequence, perGaggle entries each. With 11 per
      // gaggle, the middle of gaggle 1 is entry 11 + 5 = 16, printed as z = 1.5.
      auto const& middle = slices[g * perGaggle + perGaggle / 2];
      for (auto const& material : middle)
        std::cout << "  gaggle " << gaggle.name() << ", " << material.first << ": "
                  << material.second.size() << " loops at z = " << 0.3 * (perGaggle / 2) << "\n";
    }
    auto const& left = thing.gaggles()[0]->instances();
    float t = 0;
    std::size_t which = 0;
    // The direction has unit length, so t is a distance: t = 10 means a hit at x = 0.
    if (LibWrenna::intersectRayInstances(left, Eigen::Vector3f(-10, 5, 5), Eigen::Vector3f(1, 0, 0),
                                         &t, &which))
      std::cout << "a ray from x = -10 along +x meets the left frame at t = " << t << "\n";
    thing.write(dir + "/again.thing", LibWrenna::kFileFormatThing);
    thing.write(dir + "/two.ply", LibWrenna::kFileFormatPlyBinary);
    std::cout << "wrote again.thing and two.ply\n";
  } catch (LibWrenna::IOError const& e) {
    // This handler must precede the std::exception one, which would also catch IOError and print
    // only the fixed what() text.
    std::cerr << e.formattedString() << "\n";
    return 1;
  } catch (std::exception const& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
