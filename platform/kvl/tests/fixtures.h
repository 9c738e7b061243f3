// Small models written as binary STL files into a temporary folder that the fixture removes.
#ifndef KVL_TESTS_FIXTURES_H
#define KVL_TESTS_FIXTURES_H

#include <string>

namespace kvltest {

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;
  std::string const& path() const { return path_; }
  std::string file(std::string const& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An axis-aligned box from the origin, outward facing.
void writeBox(std::string const& path, double sx, double sy, double sz);
// The same box turned by `angle` radians about the x axis (through the origin).
void writeTiltedBox(std::string const& path, double sx, double sy, double sz, double angle);
// A torus about the z axis: ring radius R, tube radius r, nu x nv quads (two triangles each).
void writeTorus(std::string const& path, double R, double r, int nu, int nv);
// A triangle soup of n facets on a square grid, no two sharing a corner (every facet a shell of
// its own), 0.25 high: what `bench/wrenna/make_meshes.py soup n` writes. Every layer at or below
// 0.25 cuts every facet into an open path of two points.
void writeSoup(std::string const& path, long n);
// An upright cylinder from z = 0 to h about the z axis, its round side of `sides` flat faces.
void writeCylinder(std::string const& path, double r, double h, int sides);
// A 20 x 20 x 4 cap on a 4 x 4 x 6 stalk (a T seen from the side): the cap's underside
// overhangs the plate unless the shape is turned upside down.
void writeMushroom(std::string const& path);

// A cube of side `size` stood on a corner: its long diagonal upright, the corner at the origin.
void writeCornerCube(std::string const& path, double size);
// A 20 x 10 box whose half at x < 10 is 4 high and whose half at x > 10 is 8 high (two touching
// boxes): the top of the step is a surface inside the model's height.
void writeStepBox(std::string const& path);
// A closed 20 x 20 x 12 box holding a 12 x 12 x 4 cavity (x and y 4 to 16, z 4 to 8): a floor
// and a roof inside the model, each 4 high, around an empty room.
void writeHollowBox(std::string const& path);
// A shelf bracket: a 40 x 30 x 3 base, a 40 x 3 x 25 wall on its back edge, a lip in front of
// the wall's top and a hook behind it. Laid on any face something overhangs; stood on the outer
// edge between base and wall at 45 degrees nothing does.
void writeBracket(std::string const& path);

// An I-beam leaning over: its 20 x 20 cross-section (flanges 2 thick, web 2 wide) at every height
// up to `height`, shifted along x by height x tan(lean) at the top. Upright it needs no support
// below a lean of 45 degrees, but its centre of mass leaves its foot once the lean carries it 10 mm
// over; laid on a flange the other flange's wings overhang.
void writeLeaningBeam(std::string const& path, double height, double lean);
// A box from the origin whose faces are cut into an n x n grid (n steps along each side of the top,
// the bottom and the sides): a mesh of 8 n^2 triangles that the simplification must reduce.
void writeGridPlate(std::string const& path, double sx, double sy, double sz, int n);
// A cone on its base: a regular polygon of `sides` sides about the z axis, the apex above.
void writeCone(std::string const& path, double radius, double height, int sides);

// A sphere about the origin cut flat below, so that the cut is a disc `cutRadius` wide, then
// turned about the x axis by `turnX`: `sectors` x `rings` faces on the round part, a fan on the
// cut.
void writeCutSphere(std::string const& path, double radius, double cutRadius, int sectors,
                    int rings, double turnX);
// A round rod (radius 3) bent into an arch 40 wide, its legs standing on two 8 x 8 x 2 feet 40
// apart (touching shells), then turned about x by `turnX` and about y by `turnY`.
void writeArchOnFeet(std::string const& path, double turnX, double turnY);
// An S of a round rod (radius 3, lobes of radius 12) in the xy plane, whose faces meet in an edge
// rather than a face on either side of that plane, turned about x by `turnX`, then about y by
// `turnY`.
void writeSHook(std::string const& path, double turnX, double turnY);

// A jack: three 40 x 6 x 6 bars along x, y and z, crossing at the origin (overlapping shells). It
// rests on a bar's 6 x 6 end, or on faces of its hull that meet it only at two bars' edges or at
// three bars' corners.
void writeJack(std::string const& path);
// A mushroom: a round stem (radius 4, `sides` faces, 20 high: a 50 mm² foot) under a dome (a
// spherical cap 24 wide and 9 high on a flat underside), touching shells. Its only face to stand on
// is the stem's foot; upside down it balances on the dome.
void writeDomedMushroom(std::string const& path, int sides);
// A table: a 40 x 30 x 3 top on four 4 x 4 x 20 legs at its corners (touching shells).
void writeTable(std::string const& path);
// A prism 30 long (along x) over a right triangle whose legs are 20 along y, lying on the plate,
// and 10 up.
void writePrism(std::string const& path);
// Turns every corner of the binary STL file about the x axis by `turnX`, then about the y axis by
// `turnY` (radians), in place.
void turnStl(std::string const& path, double turnX, double turnY);

std::string readFile(std::string const& path);
void writeFile(std::string const& path, std::string const& text);

}  // namespace kvltest

#endif
