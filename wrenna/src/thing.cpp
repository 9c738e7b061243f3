// The project layout: loading, mesh table, bounds, z-slices and the mesh-file writers.
#include "wrenna/thing.h"

#include <OpenMesh/Core/IO/MeshIO.hh>
#include <OpenMesh/Core/System/omstream.hh>
#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/throw_exception.hpp>
#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "output_file.h"
#include "wrenna/io_error.h"

namespace LibWrenna {

namespace {

std::string lower(std::string text) {
  // The parameter is an unsigned char because tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The extension of the path's file name, dot included; empty when it has none.
std::string extensionOf(std::string const& path) {
  // The folders are cut off first, so that a dot in one is not taken for an extension: "/a.b/cube"
  // gives "", "/a.b/cube.STL" gives ".STL".
  std::size_t const slash = path.find_last_of('/');
  std::string const file = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t const dot = file.rfind('.');
  return dot == std::string::npos ? std::string() : file.substr(dot);
}

}  // namespace

// Resolves links and relative parts, so that two spellings of one file compare equal. Where that
// fails (the file is gone, say) nothing is thrown: the path comes back as given and `resolved` is
// set to false.
std::string Thing::canonicalFile(std::string const& path, bool* resolved) {
  boost::system::error_code ec;
  boost::filesystem::path const p = boost::filesystem::canonical(path, ec);
  if (resolved) *resolved = !ec;
  return ec ? path : p.string();
}

Thing::Thing() = default;

Thing::~Thing() {
  clearMeshes();
  gaggles_.clear();
}

// The mesh table and its indexes are emptied together. A key left in an index without its mesh
// would make the lookup in addInstance throw.
void Thing::clearMeshes() {
  meshes_.clear();
  keysByFile_.clear();
  keysByPath_.clear();
  freeKeyFrom_.clear();
}

// The key must be free: emplace keeps a mesh already stored under it. Callers look the key up,
// take it from freeKey or have just cleared the table.
void Thing::recordMesh(std::string const& key, std::shared_ptr<Mesh> const& mesh,
                       std::string const& file) {
  meshes_.emplace(key, mesh);
  keysByFile_[file].insert(key);
  keysByPath_[mesh->filePath()].insert(key);
}

// The old content goes first, so a load that fails does not bring it back. The extension alone, in
// any case of letters, picks the reader. An unknown extension, an IOError and a VersionError
// return false; other exceptions pass through.
bool Thing::loadLayout(std::string const& path) {
  gaggles_.clear();
  clearMeshes();
  std::string const ext = lower(extensionOf(path));
  auto is = [&](FileFormat const* row) { return ext == "." + row->extension; };
  try {
    if (is(kFileFormatThing)) {
      read(path);
      return true;
    }
    if (is(kFileFormatPlyAscii) || is(kFileFormatPlyBinary) || is(kFileFormatStlAscii) ||
        is(kFileFormatStlBinary) || is(kFileFormatObj)) {
      auto mesh = Mesh::fromFileName(path, "single_mesh");
      // Recorded in the table too, so that the layout written as a project holds its mesh.
      recordMesh("single_mesh", mesh, canonicalFile(path));
      gaggles_.push_back(std::make_shared<Gaggle>("default", true));
      gaggles_.back()->addInstance(mesh, Transform(), "unset");
      return true;
    }
  } catch (IOError const&) {
    return false;
  } catch (VersionError const&) {
    return false;
  }
  return false;
}

std::vector<std::shared_ptr<garvel::Model>> Thing::getModels() const {
  return std::vector<std::shared_ptr<garvel::Model>>(gaggles_.begin(), gaggles_.end());
}

// Although const, this prepares and then clears the slicing data of every gaggle, so a caller that
// needs that data must prepare it after this call, as getZSlices does.
garvel::Limits Thing::getLimits() const {
  garvel::Limits box;
  for (auto const& gaggle : gaggles_) {
    gaggle->prepareForSlicing();
    box.grow(gaggle->getLimits());
    gaggle->clearSlicingData();
  }
  return box;
}

std::size_t Thing::getNumZSlices(double layerHeight) const {
  if (layerHeight < 0) return 0;
  // Written as a negation so that NaN, which compares false with everything, is refused too.
  if (!(layerHeight > 0)) throw std::invalid_argument("layer height must be a positive number");
  double const zmax = getLimits().zmax;
  if (!(zmax > 0)) return 0;  // no models, or all below the plate
  double const count = std::floor(zmax / layerHeight);
  // Compared as a double before the cast, because converting a value too large for the integer
  // type is undefined. A tiny height that makes the quotient infinite ends here as well.
  if (!(count <= static_cast<double>(kMaxZSlices)))
    throw std::invalid_argument("layer height " + std::to_string(layerHeight) +
                                " gives more than " + std::to_string(kMaxZSlices) + " slices");
  return static_cast<std::size_t>(count);
}

// The slices come gaggle by gaggle, with the same count for each: slice i of gaggle g is at g *
// count + i. The count follows the tallest gaggle, so lower ones are also asked for slices above
// their top.
std::vector<garvel::ZSlice> Thing::getZSlices(double layerHeight) {
  std::vector<garvel::ZSlice> slices;
  std::size_t const count = getNumZSlices(layerHeight);
  if (count == 0) return slices;
  slices.reserve(count * gaggles_.size());
  for (auto const& gaggle : gaggles_) {
    gaggle->prepareForSlicing();
    // Each height is a product, not a running sum, so rounding does not pile up. The first is 0
    // and the last (count - 1) * layerHeight: 9.6 for 33 layers of 0.3.
    for (std::size_t i = 0; i < count; ++i)
      slices.push_back(gaggle->getSlice(static_cast<double>(i) * layerHeight));
    gaggle->clearSlicingData();
  }
  return slices;
}

// The first gaggle of that name wins; a new one goes to the end, which keeps the order of first
// use.
std::shared_ptr<Gaggle> Thing::findOrAddGaggle(std::string const& name) {
  for (auto const& gaggle : gaggles_)
    if (gaggle->name() == name) return gaggle;
  gaggles_.push_back(std::make_shared<Gaggle>(name, true));
  return gaggles_.back();
}

// Gives the key itself while it is free, then key(1), key(2) and so on. It reserves nothing: the
// caller must record the mesh under the result before asking again, or it gets the same key twice.
std::string Thing::freeKey(std::string const& key) {
  // A reference into the table, starting at 0 for a new key. The loop moves it on, so the next
  // call resumes there and does not try the taken numbers again.
  int& n = freeKeyFrom_[key];
  auto candidate = [&] { return n == 0 ? key : key + "(" + std::to_string(n) + ")"; };
  while (meshes_.count(candidate())) ++n;
  return candidate();
}

void Thing::addInstance(std::string const& gaggleName, std::string const& path,
                        Transform const& transform, std::string const& material) {
  std::string const file = boost::filesystem::path(path).filename().string();
  std::size_t const dot = file.rfind('.');
  // Only the last extension is cut: "parts/cube.v2.stl" gives "cube.v2".
  std::string const stem = dot == std::string::npos ? file : file.substr(0, dot);
  // A file already loaded is reused; another file of the same stem (from another folder) gets a
  // mesh of its own, named stem(1) and so on by the mesh cache. Where several meshes have the
  // file, the last key's is used.
  bool resolved = false;
  std::string const canonical = canonicalFile(path, &resolved);
  // A path that cannot be resolved is looked up as written, among the paths the meshes were loaded
  // from, so a mesh already loaded can be placed again after its file is gone.
  auto const& index = resolved ? keysByFile_ : keysByPath_;
  auto const found = index.find(canonical);
  std::shared_ptr<Mesh> mesh;
  if (found != index.end()) {
    // The key set is never empty, since recordMesh makes it and puts a key in at once.
    mesh = meshes_.at(*found->second.rbegin());
  } else {
    // Loading comes before the key, the table and the gaggle are touched, so a file that fails to
    // load changes none of them.
    mesh = Mesh::fromFileName(path, stem);
    recordMesh(freeKey(stem), mesh, canonical);
  }
  findOrAddGaggle(gaggleName)->addInstance(mesh, transform, material);
}

// The mesh's name is its key here. When the table already has a mesh of that name, that one is
// placed and the one given is not used.
void Thing::addInstance(std::string const& gaggleName, std::shared_ptr<Mesh> mesh,
                        Transform const& transform, std::string const& material) {
  std::string const key = mesh->name();
  auto const found = meshes_.find(key);
  if (found == meshes_.end())
    recordMesh(key, mesh, canonicalFile(mesh->filePath()));
  else
    mesh = found->second;
  findOrAddGaggle(gaggleName)->addInstance(mesh, transform, material);
}

// One solid encloses the facets of all instances, each mesh moved by its instance's transform.
std::ostream* Thing::writeStlAscii(std::ostream* os) const {
  *os << "solid solidname\n";
  for (auto const& gaggle : gaggles_)
    for (Instance const& instance : gaggle->instances())
      instance.mesh()->writeStlAscii(os, &instance.transform());
  *os << "endsolid solidname\n";
  return os;
}

std::ostream* Thing::writeStlBinary(std::ostream* os) const {
  // The rest of the 80 bytes is zero. The text must not begin with "solid", by which readers
  // recognise ASCII STL.
  char header[80] = "libwrenna_export";
  os->write(header, sizeof header);
  // The count stands before the records in the file, so the faces are added up in a first pass
  // over the instances and written in a second.
  std::uint32_t count = 0;
  for (auto const& gaggle : gaggles_)
    for (Instance const& instance : gaggle->instances()) count += instance.numberFaces();
  // Shifts put the lowest byte first on any machine, as binary STL wants it: 300 is 0x12c and
  // gives 2c 01 00 00.
  char const bytes[4] = {char(count & 0xff), char((count >> 8) & 0xff), char((count >> 16) & 0xff),
                         char((count >> 24) & 0xff)};
  os->write(bytes, 4);
  for (auto const& gaggle : gaggles_)
    for (Instance const& instance : gaggle->instances())
      instance.mesh()->writeStlBinary(os, &instance.transform());
  return os;
}

// Merges all instances, transformed, into one mesh for OpenMesh to write, so gaggles and materials
// are not kept. A format that is neither OBJ nor PLY throws before the output is opened.
void Thing::writeFromOpenMesh(std::string const& path, FileFormat const* format,
                              bool waitForReader) const {
  // The format is the row's, whatever the path's extension says.
  std::string extension;
  OpenMesh::IO::Options options = OpenMesh::IO::Options::Default;
  if (format == kFileFormatObj) {
    extension = ".obj";
  } else if (format == kFileFormatPlyAscii) {
    extension = ".ply";
  } else if (format == kFileFormatPlyBinary) {
    extension = ".ply";
    // Both PLY rows share the extension, so this option alone tells the binary form from the text
    // form.
    options += OpenMesh::IO::Options::Binary;
  } else {
    boost::throw_exception(IOError(IOError::kInvalidExportFormat, path));
  }
  writeReplacing(path, waitForReader, [&](std::ostream& out) {
    ConnectedMesh combined;
    for (auto const& gaggle : gaggles_)
      for (Instance const& instance : gaggle->instances())
        instance.mesh()->concatenateConnectedMeshes(instance.transform(), combined);
    // The OBJ writer announces itself on the library's log; a caller's output is no place for it.
    bool const logging = ::omlog().is_enabled();
    ::omlog().disable();
    // The extension picks OpenMesh's writer, as a stream has no name to tell it; 6 is the
    // precision of numbers written as text.
    bool const written = OpenMesh::IO::write_mesh(combined, out, extension, options, 6);
    // Switched on again only if it was on before, so a caller's own setting survives.
    if (logging) ::omlog().enable();
    // A failed stream is the file's error (the disk's reason), reported by the commit.
    if (!written && out) boost::throw_exception(IOError(IOError::kOpenMeshWriteError, path));
  });
}

// Rows are compared by address, so the format must be one of the library's own rows and not a
// copy. The project and OpenMesh writers take the path and handle their output themselves; the STL
// writers only need a stream.
void Thing::write(std::string const& path, FileFormat const* format, bool waitForReader) const {
  if (format == kFileFormatStlAscii || format == kFileFormatStlBinary) {
    writeReplacing(path, waitForReader, [&](std::ostream& out) {
      if (format == kFileFormatStlAscii)
        writeStlAscii(&out);
      else
        writeStlBinary(&out);
    });
  } else if (format == kFileFormatThing) {
    writeThing(path, waitForReader);
  } else if (format == kFileFormatObj || format == kFileFormatPlyAscii ||
             format == kFileFormatPlyBinary) {
    writeFromOpenMesh(path, format, waitForReader);
  } else {
    boost::throw_exception(IOError(IOError::kInvalidExportFormat, path));
  }
}

}  // namespace LibWrenna
