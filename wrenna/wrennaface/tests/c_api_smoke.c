/* The project C API from a C translation unit: it must compile as C, the records must have the
 * layout foreign callers rely on, and a cube file goes through the whole road. Returns 0, or the
 * line that failed. */
#include <stddef.h>
#include <stdio.h>

#include "wrennaface/wrennaface.h"

_Static_assert(sizeof(THBounds) == 6 * sizeof(double), "THBounds size");
_Static_assert(offsetof(THBounds, zmin) == 2 * sizeof(double), "THBounds zmin");
_Static_assert(offsetof(THBounds, xmax) == 3 * sizeof(double), "THBounds xmax");
_Static_assert(sizeof(THLineSegment) == 4 * sizeof(double), "THLineSegment size");
_Static_assert(offsetof(THLineSegment, x2) == 2 * sizeof(double), "THLineSegment x2");
_Static_assert(sizeof(THResult) == 4, "THResult size");
_Static_assert(sizeof(size_t) == 8, "counts are 64-bit");

#define CHECK(condition)               \
  do {                                 \
    if (!(condition)) return __LINE__; \
  } while (0)

/* cubePath: a 10 mm cube standing on z = 0. */
int wrennaface_c_smoke(const char* cubePath) {
  THThing* thing = NULL;
  THModel* models[2] = {NULL, NULL};
  THZSlice* slices[40];
  THLoop* loops[4];
  THBounds bounds;
  THLineSegment segments[8];
  size_t n = 99, written = 99, i;
  short major = -1, minor = -1, patch = -1;

  THVersionAPI(&major, &minor, &patch);
  CHECK(major == 0 && minor == 1 && patch == 0);
  THVersionLibWrenna(&major, &minor, &patch);
  CHECK(major == 5 && minor == 9 && patch == 0);

  CHECK(THThingCreate(NULL, &thing) == TH_RESULT_NULL_POINTER_INPUT && thing == NULL);
  CHECK(THThingCreate(cubePath, &thing) == TH_RESULT_NONE && thing != NULL);
  CHECK(THThingGetNumModels(&thing, &n) == 0 && n == 1);
  CHECK(THThingGetModels(&thing, 2, models, &written) == 0 && written == 1 && models[0] != NULL);
  CHECK(THThingGetLimits(&thing, &bounds.xmin) == 0);
  CHECK(bounds.xmin == 0 && bounds.ymin == 0 && bounds.zmin == 0);
  CHECK(bounds.xmax == 10 && bounds.ymax == 10 && bounds.zmax == 10);

  CHECK(THThingGetNumZSlices(&thing, 0.25, &n) == 0 && n == 40);
  CHECK(THThingGetNumZSlices(&thing, 0.0, &n) == TH_RESULT_INVALID_INPUT);
  CHECK(THThingCreateZSlices(&thing, 0.25, 40, slices, &written) == 0 && written == 40);
  CHECK(THZSliceGetNumLoops(&slices[20], &n) == 0 && n == 1);
  CHECK(THZSliceCreateLoops(&slices[20], 4, loops, &written) == 0 && written == 1);
  CHECK(THLoopGetNumLineSegments(&loops[0], &n) == 0 && n >= 4);
  CHECK(THLoopGetLineSegments(&loops[0], 8, &segments[0].x1, &written) == 0 && written == n);
  for (i = 0; i < written; ++i) /* each segment starts where the one before ended */
    CHECK(segments[i].x1 == segments[(i + written - 1) % written].x2 &&
          segments[i].y1 == segments[(i + written - 1) % written].y2);

  CHECK(THThingRelease(&thing) == 0 && thing == NULL);
  CHECK(THThingRelease(&thing) == 0);
  /* Slices and loops outlive the project. */
  CHECK(THZSliceGetNumLoops(&slices[30], &n) == 0 && n == 1);
  CHECK(THLoopsRelease(1, loops) == 0 && loops[0] == NULL);
  CHECK(THZSlicesRelease(40, slices) == 0 && slices[0] == NULL && slices[39] == NULL);
  CHECK(THZSlicesRelease(40, slices) == 0);
  return 0;
}
