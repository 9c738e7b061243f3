// A toolpath text in our JSON format with the generator's command shapes, for the benchmarks of
// the parser and of the estimator.
#ifndef DURANDO_BENCH_SYNTHETIC_TOOLPATH_H_
#define DURANDO_BENCH_SYNTHETIC_TOOLPATH_H_

#include <string>

namespace bench {

// Extrusion moves with a tag, travels, retracts: `commands` commands in one array.
std::string MakeToolpath(int commands);

}  // namespace bench

#endif  // DURANDO_BENCH_SYNTHETIC_TOOLPATH_H_
