// Conversions between transforms and the matrices of a project manifest.
#ifndef WRENNA_SRC_THING_MANIFEST_H
#define WRENNA_SRC_THING_MANIFEST_H

#include <json/value.h>

#include <Eigen/Core>

#include "wrenna/transform.h"

namespace LibWrenna {

// The four components, each widened to a double.
Json::Value vector4fToJson(Eigen::Vector4f const& v);
// Four rows of four numbers.
Json::Value matrix4fToJson(Eigen::Matrix4f const& m);
// Four rows of four numbers back to a transform (the fourth row ignored); the identity for any
// other value. Throws MeshError of type 2 for a degenerate matrix.
Transform jsonToTransform(Json::Value const& value);
// Whether a manifest matrix holds only finite numbers of a size a print can have.
bool isSaneMatrix(Json::Value const& value);

}  // namespace LibWrenna

#endif
