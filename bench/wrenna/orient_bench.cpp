// Automatic orientation: building the simplified mesh, the cost of one candidate evaluation, and
// the time a whole search takes to reach its final orientation. Meshes are cubes of 40 mm whose
// faces are gridded into the requested number of triangles and tori (made in memory), and the
// meshes of ../shared/data when present (TM_SHARED_DATA overrides the folder).
//
//   orient_bench --benchmark_filter=Simplify
//   orient_bench --benchmark_filter=Evaluate
//   orient_bench --benchmark_filter=ToFinal
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "wrenna/orient.h"

using namespace LibWrenna;

namespace {

// A cube of side `size` with every face cut into n x n squares of two triangles: 12 n² faces.
Mesh::Ptr griddedCube(int n, double size = 40) {
  ConnectedMesh m;
  std::map<std::int64_t, OpenMesh::VertexHandle> vertices;
  auto vertex = [&](int i, int j, int k) {
    std::int64_t const key = (static_cast<std::int64_t>(i) * (n + 1) + j) * (n + 1) + k;
    auto it = vertices.find(key);
    if (it != vertices.end()) return it->second;
    double const s = size / n;
    return vertices[key] = m.add_vertex(MeshKernel::Point(i * s, j * s, k * s));
  };
  // For each axis and side, the grid (u, v) of that face, wound outward.
  for (int axis = 0; axis < 3; ++axis)
    for (int side = 0; side < 2; ++side)
      for (int u = 0; u < n; ++u)
        for (int v = 0; v < n; ++v) {
          auto at = [&](int a, int b) {
            int c[3];
            c[axis] = side * n;
            c[(axis + 1) % 3] = a;
            c[(axis + 2) % 3] = b;
            return vertex(c[0], c[1], c[2]);
          };
          auto p00 = at(u, v), p10 = at(u + 1, v), p11 = at(u + 1, v + 1), p01 = at(u, v + 1);
          if (side) {
            m.add_face(p00, p10, p11);
            m.add_face(p00, p11, p01);
          } else {
            m.add_face(p00, p11, p10);
            m.add_face(p00, p01, p11);
          }
        }
  return Mesh::fromConnectedMesh(m);
}

int gridFor(long faces) { return static_cast<int>(std::lround(std::sqrt(faces / 12.0))); }

// `count` tori side by side (ring radius 30 mm, tube 10 mm), each of 2 nu nv faces: nu steps
// round the ring, nv round the tube.
Mesh::Ptr tori(int count, int nu, int nv) {
  ConnectedMesh m;
  double const pi = std::acos(-1.0);
  for (int t = 0; t < count; ++t) {
    std::vector<OpenMesh::VertexHandle> v;
    for (int i = 0; i < nu; ++i)
      for (int j = 0; j < nv; ++j) {
        double const u = 2 * pi * i / nu, w = 2 * pi * (j + 0.5) / nv;
        v.push_back(m.add_vertex(MeshKernel::Point((30 + 10 * std::cos(w)) * std::cos(u) + 100 * t,
                                                   (30 + 10 * std::cos(w)) * std::sin(u),
                                                   10 * std::sin(w))));
      }
    auto at = [&](int i, int j) { return v[(i % nu) * nv + (j % nv)]; };
    for (int i = 0; i < nu; ++i)
      for (int j = 0; j < nv; ++j) {
        m.add_face(at(i, j), at(i + 1, j), at(i + 1, j + 1));
        m.add_face(at(i, j), at(i + 1, j + 1), at(i, j + 1));
      }
  }
  return Mesh::fromConnectedMesh(m);
}

// buildSimpleMesh of `count` tori of nu x nv (args: count, nu, nv, face budget per shell).
void Simplify(benchmark::State& state) {
  Mesh::Ptr mesh = tori(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                        static_cast<int>(state.range(2)));
  int const budget = static_cast<int>(state.range(3));
  std::size_t faces = 0, kept = 0;
  for (ConnectedMesh const& s : mesh->getConnectedMeshes()) faces += s.n_faces();
  for (auto _ : state) {
    std::shared_ptr<Mesh> simple = OrientProblem::buildSimpleMesh(*mesh, budget, 0);
    kept = 0;
    for (ConnectedMesh const& s : simple->getConnectedMeshes()) kept += s.n_faces();
  }
  state.counters["faces"] = static_cast<double>(faces);
  state.counters["simple_faces"] = static_cast<double>(kept);
}
// One torus of 100k and of 1M faces to the SliceOrienter's default budget (2,000) and to the
// Orienter's (100,000); eight tori of 125k faces each (1M in all) to 2,000 faces each.
BENCHMARK(Simplify)
    ->Args({1, 400, 125, 2000})
    ->Args({1, 1000, 500, 2000})
    ->Args({1, 1000, 500, 100000})
    ->Args({8, 250, 250, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

Eigen::Vector3f const kTilt(0.5f, -0.35f, 0.2f);

void Evaluate(benchmark::State& state) {
  Mesh::Ptr mesh = griddedCube(gridFor(state.range(0)));
  OrientProblem problem(*mesh, 0, 0);
  SimpleRandom random(1);
  for (auto _ : state) {
    Eigen::Vector3f const a(6.2831853f * random.uniform(), 6.2831853f * random.uniform(), 0);
    OrientedMesh c = problem.getCandidate(a);
    benchmark::DoNotOptimize(c.platedArea);
  }
  OrientProblem::Stats const& s = problem.getStats();
  double const n = static_cast<double>(state.iterations());
  state.counters["faces"] = static_cast<double>(problem.getFaceNormals().size());
  state.counters["build_ms"] = s.buildCandidateTimeMs / n;
  state.counters["stability_ms"] = s.evalStabilityTimeMs / n;
  state.counters["faces_ms"] = s.evalFacesTimeMs / n;
  state.counters["edges_ms"] = s.evalEdgesTimeMs / n;
  state.counters["vertices_ms"] = s.evalVerticesTimeMs / n;
  state.counters["groups_ms"] = s.evalFaceGroupsTimeMs / n;
}
BENCHMARK(Evaluate)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Evaluate)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The search of getAutoOrientation (same schedule, start and stop rule), timing the last
// improvement: for a mesh that never becomes final the search runs out its budget, and the time
// to its final orientation is that of its last improvement.
void searchToFinal(benchmark::State& state, Mesh const& mesh, std::int64_t budgetMs) {
  double lastMs = 0, score = 0, iterations = 0, final = 0;
  for (auto _ : state) {
    auto const start = std::chrono::steady_clock::now();
    OrientProblem problem(mesh, 0, 0);
    SASearch<OrientedMesh> search(SASchedule{4 * problem.getMeshSurfaceArea(), 0.9f}, 1);
    search.setInitialCandidate(problem.getCandidate(kTilt));
    search.search(problem, budgetMs, -1, [&](OrientedMesh const& best) {
      lastMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count();
      return !OrientProblem::isFinalCandidate(best);
    });
    Eigen::Vector3f const s = problem.getScoreVector(search.best());
    score = s.x() + s.y();
    iterations = static_cast<double>(search.numIterations());
    final = OrientProblem::isFinalCandidate(search.best());
  }
  state.counters["to_final_ms"] = lastMs;
  state.counters["score"] = score;
  state.counters["iterations"] = iterations;
  state.counters["final"] = final;
}

void ToFinalGridded(benchmark::State& state) {
  Mesh::Ptr mesh = griddedCube(gridFor(state.range(0)));
  searchToFinal(state, *mesh, 10000);
}
BENCHMARK(ToFinalGridded)->Arg(20000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

void registerSharedData() {
  char const* root = std::getenv("TM_SHARED_DATA");
  std::filesystem::path const dir =
      std::filesystem::path(root ? root : "../shared/data") / "meshes" / "admesh-block";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return;
  for (auto const& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".stl") continue;
    std::string const path = entry.path().string();
    benchmark::RegisterBenchmark(("ToFinalSharedData/" + entry.path().filename().string()).c_str(),
                                 [path](benchmark::State& state) {
                                   Mesh::Ptr mesh = Mesh::fromFileName(path, "bench");
                                   searchToFinal(state, *mesh, 1000);
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerSharedData();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
