// Every entry point runs its work inside guarded(), so that no exception reaches a C caller.
#include "wrennaface/wrennaface.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "garvel/loop.h"
#include "garvel/slicing.h"
#include "wrenna/io_error.h"
#include "wrenna/thing.h"

namespace {

// Runs work and answers its result, or TH_RESULT_INVALID_INPUT when it throws, with the entry
// point's name and the message on stderr. Handlers are tried in order, so IOError stands first to
// have its text taken from formattedString().
template <typename F>
THResult guarded(char const* function, F&& work) {
  try {
    return work();
  } catch (LibWrenna::IOError const& e) {
    std::cerr << function << ": " << e.formattedString() << std::endl;
  } catch (std::exception const& e) {
    std::cerr << function << ": " << e.what() << std::endl;
  } catch (...) {
    std::cerr << function << ": unknown failure" << std::endl;
  }
  return TH_RESULT_INVALID_INPUT;
}

// The address is tested before the handle behind it, so a null address is never dereferenced.
template <typename T>
bool missing(T** handle) {
  return handle == nullptr || *handle == nullptr;
}

// The three numbers of a version text a.b.c; missing or non-numeric parts give 0.
void splitVersion(std::string v, short* major, short* minor, short* patch) {
  short* fields[] = {major, minor, patch};
  // Each round takes the text up to the first dot and leaves the rest in v: "5.9.0" gives 5 and
  // "9.0", then 9 and "0", then 0 and an empty text. An empty text parses as 0, which covers
  // missing parts.
  for (short* field : fields) {
    std::size_t const dot = v.find('.');
    std::string const part = v.substr(0, dot);
    long const n = std::strtol(part.c_str(), nullptr, 10);
    // A null field skips only the store; v still moves on, so the later parts keep their places.
    // Values outside the range of a short are clamped: 40000 becomes 32767.
    if (field) *field = static_cast<short>(n < -32768 ? -32768 : n > 32767 ? 32767 : n);
    v = dot == std::string::npos ? std::string() : v.substr(dot + 1);
  }
}

}  // namespace

extern "C" {

void THHello(void) { std::printf("\n Hey there, Thing C API says hello! ;-) "); }

void THVersionAPI(short* major, short* minor, short* patch) {
  if (major) *major = 0;
  if (minor) *minor = 1;
  if (patch) *patch = 0;
}

void THVersionLibWrenna(short* major, short* minor, short* patch) {
  char const* version = LibWrenna::getLibWrennaVersion();
  std::printf("\n versionStr: %s", version);
  // Building the strings can throw, and a void function has no result to report it with. Outputs
  // not yet stored then keep the caller's values.
  try {
    splitVersion(version, major, minor, patch);
  } catch (...) {
  }
}

void THPrintResultString(int code) {
  char const* text;
  // As unsigned, a negative code such as -1 becomes a huge number and ends in the default branch.
  switch (static_cast<unsigned>(code)) {
    case TH_RESULT_NONE:
      text = "None";
      break;
    case TH_RESULT_NULL_POINTER_INPUT:
      text = "Null pointer input";
      break;
    case TH_RESULT_NULL_POINTER_OUTPUT:
      text = "Null pointer output";
      break;
    case TH_RESULT_INVALID_INPUT:
      text = "Invalid input";
      break;
    default:
      text = "Unknown";
      break;
  }
  std::printf("\n Error: %s", text);
}

THResult THThingCreate(const char* path, THThing** project) {
  // The path is tested first, so two null arguments answer TH_RESULT_NULL_POINTER_INPUT.
  if (!path) return TH_RESULT_NULL_POINTER_INPUT;
  if (!project) return TH_RESULT_NULL_POINTER_OUTPUT;
  return guarded("THThingCreate", [&] {
    auto* thing = new LibWrenna::Thing();
    // A failed load frees the half-loaded project and rethrows, so that guarded() can report it.
    // The caller's handle is written only after the load succeeded and keeps its old value
    // otherwise.
    try {
      static_cast<garvel::Layout*>(thing)->loadLayout(path);
    } catch (...) {
      delete thing;
      throw;
    }
    *project = thing;
    return TH_RESULT_NONE;
  });
}

THResult THThingRelease(THThing** project) {
  if (!project) return TH_RESULT_NULL_POINTER_INPUT;
  // Deleting null does nothing, so a second release through the same handle succeeds. Other copies
  // of the handle, and model handles taken from the project, are not reset and must not be used
  // afterwards.
  delete static_cast<garvel::Layout*>(*project);
  *project = nullptr;
  return TH_RESULT_NONE;
}

THResult THThingGetNumModels(THThing** project, size_t* count) {
  if (missing(project)) return TH_RESULT_NULL_POINTER_INPUT;
  if (!count) return TH_RESULT_NULL_POINTER_OUTPUT;
  *count = (*project)->gaggles().size();
  return TH_RESULT_NONE;
}

THResult THThingGetModels(THThing** project, size_t count, THModel** models, size_t* written) {
  if (missing(project)) return TH_RESULT_NULL_POINTER_INPUT;
  // With a count of 0 the array may be null, since nothing is stored in it.
  if (!written || (count > 0 && !models)) return TH_RESULT_NULL_POINTER_OUTPUT;
  *written = 0;
  auto const& gaggles = (*project)->gaggles();
  for (size_t i = 0; i < count && i < gaggles.size(); ++i) {
    // get() lends the pointer without giving up ownership, so the caller must not free a model.
    models[i] = gaggles[i].get();
    ++*written;
  }
  return TH_RESULT_NONE;
}

THResult THThingGetLimits(THThing** project, double* bounds) {
  if (missing(project)) return TH_RESULT_NULL_POINTER_INPUT;
  if (!bounds) return TH_RESULT_NULL_POINTER_OUTPUT;
  return guarded("THThingGetLimits", [&] {
    garvel::Limits const l = (*project)->getLimits();
    // Listing the fields by name fixes the output order here, independent of how Limits lays them
    // out.
    double const values[6] = {l.xmin, l.ymin, l.zmin, l.xmax, l.ymax, l.zmax};
    for (int i = 0; i < 6; ++i) bounds[i] = values[i];
    return TH_RESULT_NONE;
  });
}

THResult THThingGetNumZSlices(THThing** project, double layerHeight, size_t* count) {
  if (missing(project)) return TH_RESULT_NULL_POINTER_INPUT;
  if (!count) return TH_RESULT_NULL_POINTER_OUTPUT;
  // Written as a negation so that NaN, which fails every comparison, is refused along with zero
  // and negative heights.
  if (!(layerHeight > 0)) return TH_RESULT_INVALID_INPUT;
  return guarded("THThingGetNumZSlices", [&] {
    *count = (*project)->getNumZSlices(layerHeight);
    return TH_RESULT_NONE;
  });
}

THResult THThingCreateZSlices(THThing** project, double layerHeight, size_t count,
                              THZSlice** slices, size_t* written) {
  if (missing(project)) return TH_RESULT_NULL_POINTER_INPUT;
  if (!written || (count > 0 && !slices)) return TH_RESULT_NULL_POINTER_OUTPUT;
  *written = 0;
  if (!(layerHeight > 0)) return TH_RESULT_INVALID_INPUT;
  return guarded("THThingCreateZSlices", [&] {
    // getZSlices() knows nothing of count: the slices of the whole project are made first, and
    // those beyond count are dropped with the vector.
    std::vector<garvel::ZSlice> all = (*project)->getZSlices(layerHeight);
    for (size_t i = 0; i < count && i < all.size(); ++i) {
      // The count rises only after a slice is stored. If an allocation throws halfway, *written
      // still tells how many slices the caller has to release, although the result is a failure.
      slices[i] = new garvel::ZSlice(std::move(all[i]));
      ++*written;
    }
    return TH_RESULT_NONE;
  });
}

THResult THModelCreateZSlice(THModel** model, double z, THZSlice** slice) {
  if (missing(model)) return TH_RESULT_NULL_POINTER_INPUT;
  if (!slice) return TH_RESULT_NULL_POINTER_OUTPUT;
  // Infinities and NaN are refused before the model is prepared or *slice is touched.
  if (!std::isfinite(z)) return TH_RESULT_INVALID_INPUT;
  return guarded("THModelCreateZSlice", [&] {
    (*model)->prepareForSlicing();
    *slice = new garvel::ZSlice((*model)->getSlice(z));
    return TH_RESULT_NONE;
  });
}

THResult THZSliceRelease(THZSlice** slice) {
  if (!slice) return TH_RESULT_NULL_POINTER_INPUT;
  delete *slice;
  *slice = nullptr;
  return TH_RESULT_NONE;
}

THResult THZSlicesRelease(size_t count, THZSlice** slices) {
  if (count > 0 && !slices) return TH_RESULT_NULL_POINTER_INPUT;
  // Null entries pass through harmlessly, so a partly filled array can be released whole if its
  // unused entries were set to null.
  for (size_t i = 0; i < count; ++i) THZSliceRelease(&slices[i]);
  return TH_RESULT_NONE;
}

THResult THZSliceGetNumLoops(THZSlice** slice, size_t* count) {
  if (missing(slice)) return TH_RESULT_NULL_POINTER_INPUT;
  if (!count) return TH_RESULT_NULL_POINTER_OUTPUT;
  *count = 0;
  // Each entry pairs a material with its loops, so the sum runs over all materials.
  for (auto const& material : **slice) *count += material.second.size();
  return TH_RESULT_NONE;
}

THResult THZSliceCreateLoops(THZSlice** slice, size_t capacity, THLoop** loops, size_t* written) {
  if (missing(slice)) return TH_RESULT_NULL_POINTER_INPUT;
  if (!written || (capacity > 0 && !loops)) return TH_RESULT_NULL_POINTER_OUTPUT;
  *written = 0;
  return guarded("THZSliceCreateLoops", [&] {
    // The order comes from getMaterials(), not from iterating the slice itself, and the output
    // order depends on it.
    for (std::string const& material : (*slice)->getMaterials())
      for (garvel::Loop const& loop : (*slice)->at(material)) {
        // Tested before the copy, so a capacity of 0 never touches loops. The return leaves both
        // for loops at once and counts as success.
        if (*written >= capacity) return TH_RESULT_NONE;
        loops[*written] = new garvel::Loop(loop);
        ++*written;
      }
    return TH_RESULT_NONE;
  });
}

THResult THLoopGetNumLineSegments(THLoop** loop, size_t* count) {
  if (missing(loop)) return TH_RESULT_NULL_POINTER_INPUT;
  if (!count) return TH_RESULT_NULL_POINTER_OUTPUT;
  *count = (*loop)->size();
  return TH_RESULT_NONE;
}

THResult THLoopGetLineSegments(THLoop** loop, size_t capacity, double* segments, size_t* written) {
  if (missing(loop)) return TH_RESULT_NULL_POINTER_INPUT;
  if (!written || (capacity > 0 && !segments)) return TH_RESULT_NULL_POINTER_OUTPUT;
  *written = 0;
  garvel::Loop const& l = **loop;
  // Points (0,0), (1,0), (0,1) give the segments (0,0)-(1,0), (1,0)-(0,1) and (0,1)-(0,0). An
  // empty loop gives none.
  for (auto it = l.begin(); it != l.end() && *written < capacity; ++it) {
    garvel::LineSegment2 const s = l.segmentAfterPoint(it);
    // Four doubles per segment: the third one starts at index 8, so the array needs room for 4 *
    // capacity doubles.
    double* out = segments + 4 * *written;
    out[0] = s.start.x;
    out[1] = s.start.y;
    out[2] = s.end.x;
    out[3] = s.end.y;
    ++*written;
  }
  return TH_RESULT_NONE;
}

THResult THLoopsRelease(size_t count, THLoop** loops) {
  if (count > 0 && !loops) return TH_RESULT_NULL_POINTER_INPUT;
  for (size_t i = 0; i < count; ++i) {
    // As with slices, null entries are allowed, and clearing each one makes a repeated release
    // harmless.
    delete loops[i];
    loops[i] = nullptr;
  }
  return TH_RESULT_NONE;
}

}  // extern "C"
