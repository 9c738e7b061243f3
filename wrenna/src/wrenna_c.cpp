// The Python functions GetBoundingBox needs are looked up in the running process, so the library
// neither links libpython (a second copy beside the python executable's own would break it) nor
// needs Python at all for the other entry points.
#include "wrenna/wrenna_c.h"

#include <dlfcn.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>

#include "wrenna/file_format.h"
#include "wrenna/io_error.h"
#include "wrenna/thing.h"
#include "wrenna/transform.h"

namespace {

// An IOError carries more than what() tells, so its formatted text is appended when the exception
// turns out to be one.
void report(char const* function, std::exception const& e) {
  std::cerr << function << ": " << e.what();
  if (auto const* io = dynamic_cast<LibWrenna::IOError const*>(&e))
    std::cerr << " " << io->formattedString();
  std::cerr << std::endl;
}

void reportUnknown(char const* function) {
  std::cerr << function << ": unknown failure" << std::endl;
}

// The few Python C functions used, resolved once from the process.
struct Python {
  using Object = struct _object;
  // Null until the constructor finds the symbol; the signatures are written out by hand because no
  // Python header is included, so they must match the C API's own.
  int (*isInitialized)() = nullptr;
  int (*gilEnsure)() = nullptr;  // PyGILState_STATE is an enum
  void (*gilRelease)(int) = nullptr;
  Object* (*listNew)(long) = nullptr;
  int (*listAppend)(Object*, Object*) = nullptr;
  Object* (*buildValue)(char const*, ...) = nullptr;
  void (*decRef)(Object*) = nullptr;
  bool ok = false;

  // RTLD_DEFAULT searches what the process has already loaded and loads nothing; a missing symbol
  // gives null.
  Python() {
    auto find = [](char const* name) { return ::dlsym(RTLD_DEFAULT, name); };
    isInitialized = reinterpret_cast<int (*)()>(find("Py_IsInitialized"));
    gilEnsure = reinterpret_cast<int (*)()>(find("PyGILState_Ensure"));
    gilRelease = reinterpret_cast<void (*)(int)>(find("PyGILState_Release"));
    listNew = reinterpret_cast<Object* (*)(long)>(find("PyList_New"));
    listAppend = reinterpret_cast<int (*)(Object*, Object*)>(find("PyList_Append"));
    buildValue = reinterpret_cast<Object* (*)(char const*, ...)>(find("Py_BuildValue"));
    decRef = reinterpret_cast<void (*)(Object*)>(find("Py_DecRef"));
    // One missing function makes the whole set unusable, so callers test this flag alone before
    // using any pointer.
    ok = isInitialized && gilEnsure && gilRelease && listNew && listAppend && buildValue && decRef;
  }
};

Python const& python() {
  // Initialized on the first call, safely across threads, and kept for good: if Python's symbols
  // are absent then, later calls do not look again.
  static Python const p;
  return p;
}

}  // namespace

extern "C" {

// The caller owns the result. As in the other entry points that catch, no exception may cross into
// C code, so a failure is reported on standard error and becomes null.
WrennaThing* NewThing(void) {
  try {
    return new LibWrenna::Thing();
  } catch (std::exception const& e) {
    report("NewThing", e);
  } catch (...) {
    reportUnknown("NewThing");
  }
  return nullptr;
}

bool AddInstance(WrennaThing* thing, const char* gaggleName, const char* path,
                 const WrennaTransform* transform, const char* material) {
  // The strings and the transform are used below without further tests, so a null is turned away
  // here with a message.
  if (!thing || !gaggleName || !path || !transform || !material) {
    std::cerr << "AddInstance: null argument" << std::endl;
    return false;
  }
  try {
    thing->addInstance(gaggleName, path, *transform, material);
    return true;
  } catch (std::exception const& e) {
    report("AddInstance", e);
  } catch (...) {
    reportUnknown("AddInstance");
  }
  return false;
}

bool WriteThing(WrennaThing* thing, const char* path) {
  // A null argument returns false silently, whereas a failed write also leaves a message on
  // standard error.
  if (!thing || !path) return false;
  try {
    thing->write(path, LibWrenna::kFileFormatThing);
    return true;
  } catch (std::exception const& e) {
    report("WriteThing", e);
  } catch (...) {
    reportUnknown("WriteThing");
  }
  return false;
}

WrennaTransform* NewTransform(void) {
  // malloc's blocks are 16-byte aligned on this platform, as the transform needs.
  void* memory = std::malloc(sizeof(LibWrenna::Transform));
  if (!memory) return nullptr;
  // Constructed in place as the identity. The block comes from malloc, so it must be released with
  // free, not delete.
  return new (memory) LibWrenna::Transform();
}

void SetTranslation(WrennaTransform* transform, float x, float y, float z) {
  if (transform) transform->translation = Eigen::Vector3f(x, y, z);
}

// w comes first, matching the order of Eigen's constructor. The values are stored as given, so the
// caller must pass a unit quaternion to get a pure rotation.
void SetRotation(WrennaTransform* transform, float w, float x, float y, float z) {
  if (transform) transform->rotation = Eigen::Quaternionf(w, x, y, z);
}

// Sets the scale applied before the rotation, not postScale; like the other setters, it replaces
// the old value and ignores a null transform.
void SetScale(WrennaTransform* transform, float x, float y, float z) {
  if (transform) transform->scale = Eigen::Vector3f(x, y, z);
}

struct _object* GetBoundingBox(const char* path) {
  Python const& py = python();
  // This test must come before gilEnsure, which may only be called on an initialized interpreter.
  if (!py.ok || !py.isInitialized()) return nullptr;
  // A ctypes.CDLL call releases the interpreter lock; take it back for the list work.
  int const state = py.gilEnsure();
  Python::Object* result = py.listNew(0);
  // A null path, or a layout that does not load, leaves the list empty instead of returning null.
  if (result && path) {
    try {
      LibWrenna::Thing thing;
      if (thing.loadLayout(path)) {
        for (auto const& model : thing.getModels()) {
          model->prepareForSlicing();
          garvel::Limits const l = model->getLimits();
          // Gives one nested list per model, minimum corner first: a box from the origin to
          // (10,20,5) becomes [[0,0,0],[10,20,5]].
          Python::Object* box =
              py.buildValue("[[ddd][ddd]]", l.xmin, l.ymin, l.zmin, l.xmax, l.ymax, l.zmax);
          if (!box) {
            // The unfinished list is given up here, and null goes back to the caller in its place.
            py.decRef(result);
            result = nullptr;
            break;
          }
          py.listAppend(result, box);
          // PyList_Append takes its own reference, so the one from buildValue is dropped here;
          // otherwise each box would leak.
          py.decRef(box);
        }
      }
    } catch (std::exception const& e) {
      // Boxes appended before the exception stay in the list, so the caller may receive fewer
      // boxes than there are models.
      report("GetBoundingBox", e);
    } catch (...) {
      reportUnknown("GetBoundingBox");
    }
  }
  // Reached on every path after gilEnsure, since the handlers above swallow exceptions; skipping
  // it would leave the lock state unbalanced. The caller receives the reference to the list.
  py.gilRelease(state);
  return result;
}

}  // extern "C"
