// Everything of the project and mesh library: meshes, scene, project layout, ray picking.
#ifndef WRENNA_WRENNA_H
#define WRENNA_WRENNA_H

#include "wrenna/connected_mesh.h"
#include "wrenna/file_format.h"
#include "wrenna/interval_tree.h"
#include "wrenna/io_error.h"
#include "wrenna/mesh.h"
#include "wrenna/orient.h"
#include "wrenna/ray_pick.h"
#include "wrenna/scene.h"
#include "wrenna/search.h"
#include "wrenna/thing.h"
#include "wrenna/transform.h"

#endif
