// One whole orientation search, and the candidate report.
#include <atomic>
#include <boost/throw_exception.hpp>
#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "garvel/containment.h"
#include "wrenna/orient.h"

namespace LibWrenna {

namespace {

// Seeds of successive searches in one process: 1, 2, 3, ... Atomic, so that searches started on
// several worker threads still get distinct seeds.
std::atomic<std::int32_t> seedCounter{1};

// The temperature falls by this factor per iteration, so a chain restarts from a random
// candidate after a few hundred iterations.
constexpr float kCoolingFactor = 0.9f;

// A candidate plating more than this (mm²) without support or tipping needs no further search.
constexpr float kFinalPlatedArea = 500.0f;

void narrate(bool verbose, std::string const& line) {
  if (!verbose) return;
  std::cout << line << std::endl;
}

void writeVector(std::ostream& os, float x, float y, float z) {
  os << '[' << x << ',' << y << ',' << z << ']';
}

}  // namespace

bool OrientProblem::isFinalCandidate(OrientedMesh const& c) {
  // A face resting on the plate is always an unsupported group (it faces straight down), and
  // gravity always has a lever above the plate, so neither the group area nor the torque of a
  // standing part is ever zero: a candidate is final once nothing unsupported reaches above the
  // plated layers and its torque is within the stability limit.
  return c.totalUnsupportedUnplatedArea == 0 &&
         c.plateTorque <= kStableTorquePerArea * c.platedHullArea &&
         c.platedArea > kFinalPlatedArea;
}

OrientedMesh OrientProblem::getAutoOrientation(Mesh const& mesh, Transform transform, int maxFaces,
                                               long maxTimeMs, Config const* config, bool verbose) {
  narrate(verbose, "Creating problem...");
  OrientProblem problem(mesh, transform.scale, maxFaces, 0.0f);
  if (config) problem.config_ = *config;
  // Without two faces no orientation ever plates anything: the search could only run out its time.
  if (problem.faceNormals_.empty())
    BOOST_THROW_EXCEPTION(std::invalid_argument("cannot orient a mesh without faces"));
  if (problem.faceNormals_.size() == 1)
    BOOST_THROW_EXCEPTION(std::invalid_argument("cannot orient a mesh of a single face"));

  std::int32_t const seed = seedCounter.fetch_add(1);
  narrate(verbose, "Starting search with seed " + std::to_string(seed));
  SASearch<OrientedMesh> search(SASchedule{4 * problem.getMeshSurfaceArea(), kCoolingFactor}, seed);
  search.setInitialCandidate(problem.getCandidate(quaternionToEuler(transform.rotation)));
  narrate(verbose, "Starting search...");

  auto progress = [&problem, verbose](OrientedMesh const& best) {
    if (verbose) {
      Eigen::Vector3f const score = problem.getScoreVector(best);
      std::cout << "Next best candidate: " << best.toDebugString() << "\nScore: [" << score.x()
                << ',' << score.y() << ',' << 0 << "]\n"
                << std::flush;
    }
    return !isFinalCandidate(best);
  };
  OrientedMesh best = search.search(problem, maxTimeMs, -1, progress);

  std::ostringstream done;
  done << "Finished search after " << search.numIterations() << " iterations, "
       << search.numRestarts() << " restarts, and " << search.numBacktracks()
       << " backtrack iterations.";
  narrate(verbose, done.str());
  return best;
}

std::string OrientedMesh::toDebugString() const {
  std::ostringstream os;
  auto degrees = [](float radians) {
    return static_cast<float>(radians * 180.0 / 3.14159265358979323846);
  };
  os << "Mesh at: ";
  writeVector(os, orientation.x(), orientation.y(), orientation.z());
  os << " (";
  writeVector(os, degrees(orientation.x()), degrees(orientation.y()), degrees(orientation.z()));
  os << ')' << (isWatertight ? " (watertight)" : " (not watertight)") << '\n';

  std::vector<ConnectedMesh> const* shells = instance ? &instance->getTransformedMeshes() : nullptr;
  os << "  Components (" << (shells ? shells->size() : 0u) << " components):\n";
  if (shells)
    for (std::size_t i = 0; i < shells->size(); ++i) {
      ConnectedMesh const& s = (*shells)[i];
      double area = 0;
      s.getShellCenterOfMass(&area);
      os << "    #" << static_cast<long>(i) << ": f: " << s.n_faces() << ", e: " << s.n_edges()
         << ", v: " << s.n_vertices() << ", area: " << area << '\n';
    }
  os << "  Total surface area: " << surfaceArea << '\n';
  os << "  Plated area:\n";
  os << "    Hull area: " << platedHullArea << '\n';
  std::size_t const islands =
      platedRegion ? garvel::Region::discreteIslands(*platedRegion).size() : 0u;
  os << "    Plated area (" << islands << " islands): " << platedArea << '\n';
  os << "    Plate torque: " << plateTorque << '\n';
  os << "  Unsupported elements:\n";
  if (unsupportedElements) {
    long j = 0;
    for (auto const& entry : *unsupportedElements) {
      UnsupportedElements const& e = entry.second;
      os << "    #" << j++ << ": f: " << e.faces.size() << ", e: " << e.edges.size()
         << ", v: " << e.vertices.size() << ", fregions: " << e.faceRegions.size() << '\n';
    }
  }
  os << "  Face Groups (" << unsupportedGroupAreas.size() << " groups):\n";
  for (std::size_t j = 0; j < unsupportedGroupAreas.size(); ++j) {
    os << "    #" << static_cast<long>(j) << ": " << unsupportedGroupAreas[j]
       << " (unpla:" << (j < unsupportedUnplatedAreas.size() ? unsupportedUnplatedAreas[j] : 0.0f)
       << ")"
       << " (proj: " << (j < unsupportedProjectedAreas.size() ? unsupportedProjectedAreas[j] : 0.0f)
       << ")\n";
  }
  return os.str();
}

std::string to_string(ConnectedMesh const& shell, OpenMesh::FaceHandle face) {
  std::ostringstream os;
  os << "Face of {";
  OpenMesh::HalfedgeHandle const first = shell.halfedge_handle(face);
  OpenMesh::HalfedgeHandle h = first;
  bool comma = false;
  do {
    auto const& p = shell.point(shell.to_vertex_handle(h));
    if (comma) os << ", ";
    writeVector(os, static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
    comma = true;
    h = shell.next_halfedge_handle(h);
  } while (h != first && h.is_valid());
  os << '}';
  return os.str();
}

}  // namespace LibWrenna
