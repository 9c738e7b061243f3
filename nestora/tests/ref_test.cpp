// References, errors and their traceback texts.
#include <Python.h>

#include "test_util.h"

using namespace nestora;
using nestora_test::eval;
using nestora_test::thrownText;

namespace {

class RefTest : public nestora_test::Python {};

// lend() leaves the count as it was, so repeated readings can be compared. Tests compare with an
// earlier reading, not with a fixed number.
Py_ssize_t refcount(Ref const& r) {
  GIL gil;
  return Py_REFCNT(r.lend());
}

constexpr char kEmpty[] = "Attempting to use default constructed Ref";

TEST_F(RefTest, EmptyHandles) {
  Ref empty;
  EXPECT_FALSE(empty);
  empty.clear();  // nothing
  EXPECT_EQ(thrownText([&] { Ref copy(empty); }), kEmpty);
  EXPECT_EQ(thrownText([&] { Ref moved(std::move(empty)); }), kEmpty);
  EXPECT_EQ(thrownText([&] { empty.lend(); }), kEmpty);
  EXPECT_EQ(thrownText([&] { empty.copy(); }), kEmpty);
  EXPECT_EQ(thrownText([&] { empty.move(); }), kEmpty);
  EXPECT_EQ(thrownText([&] { empty.check(); }), kEmpty);
  EXPECT_EQ(thrownText([&] { static_cast<PyObject*>(empty); }), kEmpty);
}

TEST_F(RefTest, CountsReferences) {
  Ref list = eval("[1, 2]");
  Py_ssize_t base = refcount(list);
  {
    Ref copy(list);
    EXPECT_EQ(refcount(list), base + 1);
    // Holds None first, so the assignment below has an object to release. With copy and other
    // beside list, the count is then base + 2.
    Ref other = eval("None");
    other = copy;
    EXPECT_EQ(refcount(list), base + 2);
    // A move hands the reference over: the count stays at base + 2, and copy has nothing left to
    // release when the block ends.
    Ref moved(std::move(copy));
    EXPECT_FALSE(copy);
    EXPECT_EQ(refcount(list), base + 2);
  }
  EXPECT_EQ(refcount(list), base);
  // copy() gives out a reference that the caller owns; unless something adopts it, the count stays
  // one above base.
  PyObject* raw = list.copy();
  EXPECT_EQ(refcount(list), base + 1);
  Ref adopted(raw);  // adopts without a change
  EXPECT_EQ(refcount(list), base + 1);
  adopted.clear();
  EXPECT_EQ(refcount(list), base);
}

TEST_F(RefTest, AssigningEmptyReleasesTargetAndThrows) {
  Ref list = eval("[1, 2]");
  Ref target(list);
  Py_ssize_t before = refcount(list);
  Ref empty;
  // The target lets go of its object although the assignment throws: before counts target's
  // reference, so the count falls to before - 1.
  EXPECT_EQ(thrownText([&] { target = empty; }), kEmpty);
  EXPECT_FALSE(target);
  EXPECT_EQ(refcount(list), before - 1);
  target = list;
  EXPECT_EQ(thrownText([&] { target = std::move(empty); }), kEmpty);
  EXPECT_FALSE(target);
}

TEST_F(RefTest, SelfAssignmentKeepsObject) {
  Ref list = eval("[1, 2]");
  Py_ssize_t before = refcount(list);
  Ref& alias = list;
  // An assignment that released the old object first could destroy the list here, as this handle
  // may hold its last reference.
  list = alias;
  list = std::move(alias);
  ASSERT_TRUE(list);
  EXPECT_EQ(refcount(list), before);
  EXPECT_EQ(toString(list), "[1, 2]");
}

// A null pointer is taken for a failed Python call, so Ref and Error() both need a pending error,
// while ErrorCheck() accepts that there is none.
TEST_F(RefTest, NullWithoutPendingError) {
  EXPECT_EQ(thrownText([] {
              GIL gil;
              Ref r(nullptr);
            }),
            "Error() called without exception");
  EXPECT_EQ(thrownText([] {
              GIL gil;
              Error();
            }),
            "Error() called without exception");
  EXPECT_NO_THROW(ErrorCheck());
}

TEST_F(RefTest, PythonErrorsCarryTheTraceback) {
  Namespace ns;
  ns.exec("def inner():\n    return 1 / 0\n");
  try {
    ns.exec("inner()");
    FAIL() << "no exception";
  } catch (nestora::Exception const& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("Traceback (most recent call last):\n", 0), 0u) << text;
    EXPECT_NE(text.find("in inner"), std::string::npos) << text;
    EXPECT_NE(text.find("ZeroDivisionError: division by zero\n"), std::string::npos) << text;
  }
  // Conversion must also clear Python's error, or a later call would meet a stale one. The
  // lambda's scope gives the lock back before TearDown checks it.
  EXPECT_FALSE([] {
    GIL gil;
    return PyErr_Occurred() != nullptr;
  }());
}

TEST_F(RefTest, QualifiedNameOfPackageExceptions) {
  std::string text = thrownText([] {
    Namespace ns;
    ns.exec("from pavlet.auth import AuthRejectedException\nraise AuthRejectedException('no')");
  });
  EXPECT_NE(text.find("pavlet.auth.AuthRejectedException: no"), std::string::npos) << text;
}

TEST_F(RefTest, ErrorWithoutTraceback) {
  std::string text = thrownText([] {
    GIL gil;
    // Set from C with no Python frame running, so the text has no traceback header and can be
    // compared whole.
    PyErr_SetString(PyExc_ValueError, "plain");
    Error();
  });
  EXPECT_EQ(text, "ValueError: plain\n");
  GIL gil;
  PyErr_SetString(PyExc_KeyError, "k");
  EXPECT_THROW(ErrorCheck(), nestora::Exception);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(RefTest, FailureWhileFormatting) {
  Namespace ns;
  // The replacement raises ZeroDivisionError while the first error is being turned into text, so
  // the conversion itself fails.
  ns.exec(
      "import traceback\nsaved = traceback.format_exception\n"
      "traceback.format_exception = lambda *a: 1 / 0\n");
  testing::internal::CaptureStderr();
  std::string text = thrownText([&] { ns.exec("raise ValueError('first')"); });
  std::string err = testing::internal::GetCapturedStderr();
  // Restored before the checks: the traceback module is shared by the whole process, and later
  // errors would meet the broken formatter too.
  ns.exec("traceback.format_exception = saved");
  EXPECT_EQ(text, "Python exception raised during Error()");
  EXPECT_NE(err.find("Python exception raised during Error()\n"), std::string::npos) << err;
  // The next conversion works normally again.
  EXPECT_NE(thrownText([&] { ns.exec("raise ValueError('second')"); }).find("ValueError: second"),
            std::string::npos);
}

}  // namespace
