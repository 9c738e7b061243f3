// Entry names and preview sizes of the print file (".palvorin"), a zip archive that carries one
// toolpath, the print's "meta.json" and PNG previews. The byte layout is described in
// podlinket/README.md. These constants are shared by the writer, the reader and their callers; the
// library itself never reads the sizes: they tell the producer of a preview what to render.
#ifndef PODLINKET_CONFIG_H
#define PODLINKET_CONFIG_H

#include <cstdint>
#include <string>

// Every constant here is exported: the library is built with hidden symbols.
#pragma GCC visibility push(default)

namespace LibPodlinket {
namespace Config {

extern const std::string kMetadataFilename;       // "meta.json"
extern const std::string kJsonToolpathFilename;   // "print.jsontoolpath"
extern const std::string kGcodeToolpathFilename;  // "print.gcode"

extern const std::string kIsometricSmallThumbnailFilename;   // "isometric_thumbnail_120x120.png"
extern const std::string kIsometricMediumThumbnailFilename;  // "isometric_thumbnail_320x320.png"
extern const std::string kIsometricLargeThumbnailFilename;   // "isometric_thumbnail_640x640.png"
extern const std::string kSmallThumbnailFilename;            // "thumbnail_55x40.png"
extern const std::string kMediumThumbnailFilename;           // "thumbnail_110x80.png"
extern const std::string kLargeThumbnailFilename;            // "thumbnail_320x200.png"
extern const std::string kTamberolSmallThumbnailFilename;    // "thumbnail_140x106.png"
extern const std::string kTamberolMediumThumbnailFilename;   // "thumbnail_212x300.png"
extern const std::string kTamberolLargeThumbnailFilename;    // "thumbnail_960x1460.png"
extern const std::string kSmallSquareThumbnailFilename;      // "thumbnail_90x90.png"

extern const int32_t kIsometricSmallThumbnailWidth;    // 120
extern const int32_t kIsometricSmallThumbnailHeight;   // 120
extern const int32_t kIsometricMediumThumbnailWidth;   // 320
extern const int32_t kIsometricMediumThumbnailHeight;  // 320
extern const int32_t kIsometricLargeThumbnailWidth;    // 640
extern const int32_t kIsometricLargeThumbnailHeight;   // 640
extern const int32_t kSmallThumbnailWidth;             // 55
extern const int32_t kSmallThumbnailHeight;            // 40
extern const int32_t kMediumThumbnailWidth;            // 110
extern const int32_t kMediumThumbnailHeight;           // 80
extern const int32_t kLargeThumbnailWidth;             // 320
extern const int32_t kLargeThumbnailHeight;            // 200
extern const int32_t kTamberolSmallThumbnailWidth;     // 140
extern const int32_t kTamberolSmallThumbnailHeight;    // 106
extern const int32_t kTamberolMediumThumbnailWidth;    // 212
extern const int32_t kTamberolMediumThumbnailHeight;   // 300
extern const int32_t kTamberolLargeThumbnailWidth;     // 960
extern const int32_t kTamberolLargeThumbnailHeight;    // 1460
extern const int32_t kSmallSquareThumbnailWidth;       // 90
extern const int32_t kSmallSquareThumbnailHeight;      // 90

}  // namespace Config
}  // namespace LibPodlinket

#pragma GCC visibility pop

#endif
