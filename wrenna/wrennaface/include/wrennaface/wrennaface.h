/* The project C API: load a project (a project file or a single mesh file), read its bounds, cut
 * its models into z-slices and copy each slice's closed loops and their line segments into plain
 * arrays. For C programs and foreign-function interfaces (Python's ctypes).
 *
 * Every function that answers a result returns a THResult. Handles are passed by address; a
 * project is the caller's until THThingRelease, its models belong to it, and slices and loops are
 * independent copies that the caller releases. No exception leaves these functions. Use one
 * project and what came from it on one thread at a time. */
#ifndef WRENNAFACE_WRENNAFACE_H
#define WRENNAFACE_WRENNAFACE_H

#include <stddef.h>
#include <stdint.h>

#include "wrennaface/export.h"

#ifdef __cplusplus
namespace LibWrenna {
class Thing;
}
namespace garvel {
class Model;
class ZSlice;
class Loop;
}  // namespace garvel
typedef LibWrenna::Thing THThing;
typedef garvel::Model THModel;
typedef garvel::ZSlice THZSlice;
typedef garvel::Loop THLoop;
extern "C" {
#else
typedef struct THThing THThing;
typedef struct THModel THModel;
typedef struct THZSlice THZSlice;
typedef struct THLoop THLoop;
#endif

typedef int32_t THResult;
enum {
  TH_RESULT_NONE = 0,                /* success */
  TH_RESULT_NULL_POINTER_INPUT = 1,  /* a handle address, handle or input text is null */
  TH_RESULT_NULL_POINTER_OUTPUT = 2, /* an output pointer is null */
  TH_RESULT_INVALID_INPUT = 3        /* a layer height or height the API cannot cut at, or a
                                        failure of the libraries below (message on stderr) */
};

/* The records the array functions write: THThingGetLimits writes one THBounds (six doubles),
 * THLoopGetLineSegments one THLineSegment (four doubles) per segment. */
typedef struct THBounds {
  double xmin, ymin, zmin, xmax, ymax, zmax;
} THBounds;
typedef struct THLineSegment {
  double x1, y1, x2, y2;
} THLineSegment;

WRENNAFACE_EXPORT void THHello(void);
/* 0, 1, 0. */
WRENNAFACE_EXPORT void THVersionAPI(short* major, short* minor, short* patch);
/* The project library's version (printed as "\n versionStr: 5.9.0"). */
WRENNAFACE_EXPORT void THVersionLibWrenna(short* major, short* minor, short* patch);
/* "\n Error: " and the code's text ("None", "Null pointer input", ...). */
WRENNAFACE_EXPORT void THPrintResultString(int code);

/* Loads the file into a new project. A file that cannot be read gives a project without models;
 * any other failure (a degenerate transform, say) is TH_RESULT_INVALID_INPUT, with no project. */
WRENNAFACE_EXPORT THResult THThingCreate(const char* path, THThing** project);
/* Frees the project and sets the handle to null; a null handle is left alone. */
WRENNAFACE_EXPORT THResult THThingRelease(THThing** project);
WRENNAFACE_EXPORT THResult THThingGetNumModels(THThing** project, size_t* count);
/* Stores up to count model handles; *written tells how many. */
WRENNAFACE_EXPORT THResult THThingGetModels(THThing** project, size_t count, THModel** models,
                                            size_t* written);
/* xmin, ymin, zmin, xmax, ymax, zmax; 1e20 three times and -1e20 three times without models. */
WRENNAFACE_EXPORT THResult THThingGetLimits(THThing** project, double* bounds);

/* Slices per model at the layer height: zmax / layerHeight, truncated (0 without models). A
 * layer height that is not a positive number, or that gives more than a million slices, is
 * TH_RESULT_INVALID_INPUT. */
WRENNAFACE_EXPORT THResult THThingGetNumZSlices(THThing** project, double layerHeight,
                                                size_t* count);
/* Model after model, each cut at 0, h, 2h, ...: stores new copies of the first count slices. */
WRENNAFACE_EXPORT THResult THThingCreateZSlices(THThing** project, double layerHeight, size_t count,
                                                THZSlice** slices, size_t* written);
/* Prepares the model and cuts it at z (a finite number); the model stays prepared. */
WRENNAFACE_EXPORT THResult THModelCreateZSlice(THModel** model, double z, THZSlice** slice);
WRENNAFACE_EXPORT THResult THZSliceRelease(THZSlice** slice);
WRENNAFACE_EXPORT THResult THZSlicesRelease(size_t count, THZSlice** slices);

/* All loops of all materials. */
WRENNAFACE_EXPORT THResult THZSliceGetNumLoops(THZSlice** slice, size_t* count);
/* New copies of the loops, materials in byte-wise name order, at most capacity. */
WRENNAFACE_EXPORT THResult THZSliceCreateLoops(THZSlice** slice, size_t capacity, THLoop** loops,
                                               size_t* written);
/* The loop's points, which is its number of segments. */
WRENNAFACE_EXPORT THResult THLoopGetNumLineSegments(THLoop** loop, size_t* count);
/* One segment per point, from it to the next; the last closes the loop. At most capacity. */
WRENNAFACE_EXPORT THResult THLoopGetLineSegments(THLoop** loop, size_t capacity, double* segments,
                                                 size_t* written);
WRENNAFACE_EXPORT THResult THLoopsRelease(size_t count, THLoop** loops);

#ifdef __cplusplus
}
#endif

#endif
