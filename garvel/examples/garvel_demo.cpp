// Shows the geometry library at work on a few shapes, as text: regions and their boolean
// operations, offsets, the stitching of open paths into loops, islands and the convex hull.
#include <iomanip>
#include <iostream>
#include <vector>

#include "garvel/garvel.h"

using garvel::Loop;
using garvel::Region;
using garvel::Vector2;

namespace {

// Expects x0 < x1 and y0 < y1; swapping just one pair would turn the loop counter-clockwise.
Loop rect(double x0, double y0, double x1, double y1) {
  // Clockwise (x right, y up), the orientation of outlines in clipping results.
  return Loop(std::vector<Vector2>{{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}});
}

// setw covers only the next item, so it is repeated for each column, while left stays set on the
// stream.
void show(char const* what, Region const& r) {
  std::cout << std::left << std::setw(34) << what << " area " << std::setw(8) << r.area()
            << " loops " << r.size() << "\n";
}

}  // namespace

int main() {
  std::cout << "Regions (two unit squares, the second moved by 0.5 in x)\n";
  Region const a(rect(0, 0, 1, 1));
  Region const b = Region::translate(a, Vector2(0.5, 0));
  // The squares share a strip 0.5 wide: union 1.5, difference 0.5, intersection 0.5, exclusive or
  // 1.
  show("  a + b (union)", a + b);
  show("  a - b (difference)", a - b);
  show("  a * b (intersection)", a * b);
  show("  a ^ b (exclusive or)", a ^ b);
  std::cout << "  a + b as loops: " << (a + b) << "\n";

  std::cout << "\nOffsets of a 10 x 10 square\n";
  Region const square(rect(0, 0, 10, 10));
  // Mitred corners stay sharp, giving a 12 x 12 square of area 144.
  show("  +1, miter joins", Region::offset(square, 1, false, 2));
  show("  +1, square joins", Region::offset(square, 1, true, 2));
  show("  -1", Region::offset(square, -1, false, 2));
  // An inset of 6 exceeds the half width of 5, so the sides pass each other.
  show("  -6 (nothing left)", Region::offset(square, -6, false, 2));

  std::cout << "\nStitching open paths (tolerance 0.0001 on squared gaps)\n";
  // Three segments, given out of order, close a triangle through (0,0), (1,0) and (1,1); the one
  // at (5,5) touches none of them. Gaps are compared squared, so 0.0001 means a distance of 0.01.
  std::vector<garvel::OpenPath> paths{
      {{0, 0}, {1, 0}}, {{5, 5}, {6, 5}}, {{1, 1}, {0, 0}}, {{1, 0}, {1, 1}}};
  for (auto const& p : paths) std::cout << "  in:  " << p << "\n";
  std::list<Loop> loops;
  garvel::pathsToLoops(paths, 0.0001, loops);
  for (Loop const& l : loops) std::cout << "  out: " << l << "\n";

  std::cout << "\nIslands of a square with a hole holding a small square (listed inside out)\n";
  // rect winds all three loops the same way, so only their nesting marks the middle one as a hole.
  Region const nested(std::list<Loop>{rect(4, 4, 6, 6), rect(2, 2, 8, 8), rect(0, 0, 10, 10)});
  for (garvel::DiscreteRegion const& island : Region::discreteIslands(nested))
    std::cout << "  outline " << island.getOutline() << " with " << island.numHoles()
              << " hole(s)\n";
  // One point per level: in the outer ring, in the hole, in the inner square.
  for (Vector2 p : {Vector2(1, 1), Vector2(3, 3), Vector2(5, 5)})
    std::cout << "  contains " << p << ": " << (nested.contains(p) ? "yes" : "no") << "\n";

  std::cout << "\nConvex hull of an L shape\n";
  // The hull drops the inner corner (1,1), which adds a triangle of area 2 to the L's 5, making 7.
  Region const l(Loop(std::vector<Vector2>{{0, 0}, {0, 3}, {1, 3}, {1, 1}, {3, 1}, {3, 0}}));
  Region const hull = Region::convexRegion(l);
  std::cout << "  " << hull << " area " << hull.area() << " centroid " << hull.centroid() << "\n";
  return 0;
}
