// Everything of the geometry library.
#ifndef GARVEL_GARVEL_H
#define GARVEL_GARVEL_H

#include "garvel/bezier.h"
#include "garvel/containment.h"
#include "garvel/errors.h"
#include "garvel/limits.h"
#include "garvel/line_segment.h"
#include "garvel/loop.h"
#include "garvel/open_path.h"
#include "garvel/region.h"
#include "garvel/slicing.h"
#include "garvel/triangle.h"
#include "garvel/vector.h"

#endif
