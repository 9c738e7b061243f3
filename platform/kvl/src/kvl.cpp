#include "kvl/kvl.h"

namespace kvl {

char const* const KOLV_VERSION = "1.0.0";

}  // namespace kvl
