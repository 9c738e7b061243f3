/* Exercises the container's C interface from a C translation unit: it must compile as C, and the
 * records must have the layout foreign callers rely on. Returns 0, or the line that failed. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "podlinket/podlinket_c.h"

_Static_assert(sizeof(VerificationData) == 16, "VerificationData size");
_Static_assert(offsetof(VerificationData, tool_ids) == 4, "tool_ids offset");
_Static_assert(offsetof(VerificationData, bot_type) == 12, "bot_type offset");
/* raft takes a single byte and uuid follows at once, so padding slipped in between would fail
   here. */
_Static_assert(offsetof(CInterfaceMetadata, raft) == 40, "raft offset");
_Static_assert(offsetof(CInterfaceMetadata, uuid) == 41, "uuid offset");
_Static_assert(offsetof(CInterfaceMetadata, material) == 142, "material offset");
_Static_assert(offsetof(CInterfaceMetadata, tool_type) == 244, "tool_type offset");
_Static_assert(offsetof(CInterfaceMetadata, file_size) == 280, "file_size offset");
_Static_assert(sizeof(CInterfaceMetadata) == 284, "CInterfaceMetadata size");

/* Returns from the calling function, which must therefore return int; __LINE__ is that of the
   CHECK itself and is not 0, the value for success. The do-while makes it one statement, so it can
   be the body of a for without braces. */
#define CHECK(condition)               \
  do {                                 \
    if (!(condition)) return __LINE__; \
  } while (0)

static int put(const char* dir, const char* name, const char* text) {
  char path[1024];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  fputs(text, f);
  /* fclose flushes the buffered text, so its result also reports a write that fails only at that
     point. */
  return fclose(f) == 0;
}

int podlinket_c_smoke(const char* dir) {
  /* Without a small square preview the writer demands exactly six, so one missing file here would
     make the later Zip fail. */
  static const char* previews[] = {"thumbnail_55x40.png",   "thumbnail_110x80.png",
                                   "thumbnail_320x200.png", "thumbnail_140x106.png",
                                   "thumbnail_212x300.png", "thumbnail_960x1460.png"};
  char path[1024];
  char* heap;
  size_t i;
  PodlinketWriterHandle* writer;
  PodlinketReaderHandle* reader;
  CInterfaceMetadata meta;
  VerificationData printer;
  const char* profile = NULL;
  const char* again = NULL;

  CHECK(DestroyPodlinketReader(NULL) == 0);
  CHECK(DestroyPodlinketWriter(NULL) == 0);
  CHECK(put(dir, "toolpath.gcode", "G28\nG1 X5 Y5 F3000\n"));
  CHECK(put(
      dir, "meta.json",
      "{\"version\":\"3.0.0\",\"bot_type\":\"p_5\",\"tool_types\":[\"tk20\",\"tk20\"],"
      "\"extruder_temperatures\":[210,0],\"extrusion_distances_mm\":[12.5,0],"
      "\"materials\":[\"PLA\",\"\"],\"uuid\":\"u-1\",\"vantoli_config\":{\"layerHeight\":0.2}}"));
  for (i = 0; i < 6; ++i) CHECK(put(dir, previews[i], "png"));

  snprintf(path, sizeof path, "%s/out.palvorin", dir);
  writer = NewPodlinketWriter(path);
  CHECK(writer != NULL);
  /* Zip gives up before it creates an archive, and the same handle must still work once the paths
     are set. */
  CHECK(!Zip(writer)); /* no toolpath yet */
  SetToolpathFile(writer, NULL);
  CHECK(!Zip(writer));
  /* The writer copies its texts: free them right after each call. */
  heap = malloc(1024);
  snprintf(heap, 1024, "%s/toolpath.gcode", dir);
  SetToolpathFile(writer, heap);
  snprintf(heap, 1024, "%s/meta.json", dir);
  SetMetadataFile(writer, heap);
  snprintf(heap, 1024, "%s", dir);
  SetThumbnailDirectory(writer, heap);
  /* Overwriting the text first means a writer that kept the pointer would look for a path of x's,
     even if the freed memory stayed unchanged. */
  memset(heap, 'x', 1023);
  free(heap);
  CHECK(Zip(writer));
  CHECK(DestroyPodlinketWriter(writer) == 0);

  reader = NewPodlinketReader(path, 0);
  CHECK(reader != NULL);
  CHECK(IsValid(reader));
  CHECK(GetMetadata(reader, &meta) == PODLINKET_NO_METADATA);
  CHECK(UnzipMetadata(reader));
  /* Cleared so that the values checked below can only come from the call that succeeds. */
  memset(&meta, 0, sizeof meta);
  CHECK(GetMetadata(reader, &meta) == PODLINKET_NO_ERROR);
  CHECK(meta.tool_count == 2);
  CHECK(meta.extruder_temperature[0] == 210);
  /* 12.5 has an exact binary form, so comparing with == is reliable. */
  CHECK(meta.extrusion_distance_mm[0] == 12.5f);
  CHECK(strcmp(meta.material[0], "PLA") == 0);
  CHECK(strcmp(meta.uuid, "u-1") == 0);
  CHECK(meta.tool_type[0] == 1);
  CHECK(meta.bot_type == 5);
  CHECK(meta.file_size > 0);

  memset(&printer, 0, sizeof printer);
  printer.tool_count = 2;
  printer.tool_ids[0] = 1;
  /* Id 100 is tool type 4, while the file's second tool is "tk20", type 1. A match is still
     expected; the metadata gives that tool an extrusion distance of 0. */
  printer.tool_ids[1] = 100;
  printer.bot_type = 5;
  CHECK(DoesMetadataMatch(reader, &printer) == PODLINKET_NO_ERROR);
  /* The first tool does extrude (12.5 mm), so type 4 against the file's type 1 must now be
     refused. */
  printer.tool_ids[0] = 100;
  CHECK(DoesMetadataMatch(reader, &printer) == PODLINKET_TOOL_TYPE_MISMATCH);
  /* The tool mismatch is still in place, so this also fixes the order: a wrong printer model is
     reported ahead of a wrong tool. */
  printer.bot_type = 6;
  CHECK(DoesMetadataMatch(reader, &printer) == PODLINKET_BOT_TYPE_MISMATCH);

  CHECK(GetSliceProfile(reader, &profile) == PODLINKET_NO_ERROR);
  /* The 18 characters end right after 0.2, so a longer rendering of the same number, such as
     0.20000000000000001, passes too. The text must end in a newline. */
  CHECK(profile != NULL && strncmp(profile, "{\"layerHeight\":0.2", 18) == 0 &&
        profile[strlen(profile) - 1] == '\n');
  CHECK(IsValid(reader));
  /* The same pointer must come back after other calls: the text belongs to the reader, and the
     caller does not free it. */
  CHECK(GetSliceProfile(reader, &again) == PODLINKET_NO_ERROR && again == profile);
  CHECK(DestroyPodlinketReader(reader) == 0);

  /* A file that is not there still gives a handle, whose answers are all "no". */
  reader = NewPodlinketReader(NULL, 0);
  CHECK(reader != NULL);
  CHECK(!IsValid(reader));
  CHECK(!UnzipMetadata(reader));
  /* profile still holds the pointer from the first reader, so this proves that a failed call
     resets it to NULL. */
  CHECK(GetSliceProfile(reader, &profile) == PODLINKET_NO_METADATA && profile == NULL);
  CHECK(DestroyPodlinketReader(reader) == 0);
  return 0;
}
