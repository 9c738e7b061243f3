// The C entry points: each copies its texts, calls one member and hands its result back. Nothing
// may escape to a C caller, so every body is guarded; a null text reads as the empty text and a
// null handle or record answers false or kNoMetadata instead of crashing.
#include "podlinket/podlinket_c.h"

#include <new>
#include <string>

#include "podlinket/podlinket_reader.h"
#include "podlinket/podlinket_writer.h"

namespace LibPodlinket {
namespace {

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

extern "C" {

PodlinketReaderHandle* NewPodlinketReader(const char* path, int descriptor) {
  try {
    return new PodlinketReader(text(path), descriptor);
  } catch (...) {
    return nullptr;
  }
}

int32_t DestroyPodlinketReader(PodlinketReaderHandle* reader) {
  delete reader;
  return 0;
}

bool UnzipMetadata(PodlinketReaderHandle* reader) {
  try {
    return reader && reader->unzipMetadataFile();
  } catch (...) {
    return false;
  }
}

int32_t DoesMetadataMatch(PodlinketReaderHandle* reader, const VerificationData* data) {
  try {
    if (!reader || !data) return PodlinketReader::kNoMetadata;
    return reader->doesMetadataFileMatchConfig(*data);
  } catch (...) {
    return PodlinketReader::kNoMetadata;
  }
}

int32_t GetMetadata(PodlinketReaderHandle* reader, CInterfaceMetadata* out) {
  try {
    if (!reader || !out) return PodlinketReader::kNoMetadata;
    return reader->getMetadata(out);
  } catch (...) {
    return PodlinketReader::kNoMetadata;
  }
}

int32_t GetSliceProfile(PodlinketReaderHandle* reader, const char** out) {
  if (!out) return PodlinketReader::kNoMetadata;
  *out = nullptr;
  try {
    if (!reader) return PodlinketReader::kNoMetadata;
    return reader->getSliceProfile(out);
  } catch (...) {
    return PodlinketReader::kNoMetadata;
  }
}

bool IsValid(PodlinketReaderHandle* reader) {
  try {
    return reader && reader->isValid();
  } catch (...) {
    return false;
  }
}

PodlinketWriterHandle* NewPodlinketWriter(const char* outputPath) {
  try {
    return new PodlinketWriter(text(outputPath));
  } catch (...) {
    return nullptr;
  }
}

int32_t DestroyPodlinketWriter(PodlinketWriterHandle* writer) {
  delete writer;
  return 0;
}

void SetToolpathFile(PodlinketWriterHandle* writer, const char* path) {
  try {
    if (writer) writer->setToolpathFile(text(path));
  } catch (...) {
  }
}

void SetThumbnailDirectory(PodlinketWriterHandle* writer, const char* path) {
  try {
    if (writer) writer->setThumbnailDirectory(text(path));
  } catch (...) {
  }
}

void SetMetadataFile(PodlinketWriterHandle* writer, const char* path) {
  try {
    if (writer) writer->setMetadataFile(text(path));
  } catch (...) {
  }
}

bool Zip(PodlinketWriterHandle* writer) {
  try {
    return writer && writer->zip();
  } catch (...) {
    return false;
  }
}

}  // extern "C"
}  // namespace LibPodlinket
