// Namespaces, toString and toJson.
#include <Python.h>
#include <json/writer.h>

#include "test_util.h"

using namespace nestora;
using nestora_test::eval;
using nestora_test::thrownText;

namespace {

class NamespaceTest : public nestora_test::Python {};

// JsonCpp keeps object members sorted by key, so the text does not depend on Python's insertion
// order: "(1, 2)" comes before "1", and "1" before "None".
std::string compact(Json::Value const& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

TEST_F(NamespaceTest, ExecDefinesAndEvalReturns) {
  Namespace ns;
  ns.exec(
      "import math\n"
      "def area(r):\n"
      "    return int(math.pi * r * r)\n");
  Ref fn = ns.eval("area");
  ns.assign("f", fn);
  // math.pi * 100 is 314.159..., which int() cuts to 314.
  EXPECT_EQ(toString(ns.eval("f(10)")), "314");
  // exec, assign and eval work on the same globals: math comes from the import, area from the def,
  // f from assign. The k of the generator expression stays in its own scope and is not listed.
  EXPECT_EQ(toString(ns.eval("sorted(k for k in globals())")),
            "['__builtins__', 'area', 'f', 'math']");
  Namespace fresh;
  EXPECT_THROW(fresh.eval("area"), nestora::Exception);  // namespaces are private
  EXPECT_EQ(thrownText([&] { ns.assign("x", Ref()); }),
            "Attempting to use default constructed Ref");
  EXPECT_THROW(ns.exec("def broken(:\n"), nestora::Exception);
}

TEST_F(NamespaceTest, ToString) {
  // The length 3 is given because a std::string built from the literal alone would end at the NUL
  // and hold just "a".
  EXPECT_EQ(toString(eval("'a\\x00b'")), std::string("a\0b", 3));
  // U+00E9 takes two bytes in UTF-8, C3 A9.
  EXPECT_EQ(toString(eval("'\\u00e9'")), "\xc3\xa9");
  EXPECT_EQ(toString(eval("(1, None)")), "(1, None)");
  // A lone surrogate has no UTF-8 form.
  EXPECT_NE(thrownText([] { toString(eval("'\\udc80'")); }).find("UnicodeEncodeError"),
            std::string::npos);
  // The exception raised inside __str__ has to come through with its own text; KeyError prints its
  // argument in quotes.
  EXPECT_NE(thrownText([] {
              toString(eval("Bad()",
                            "class Bad:\n    def __str__(self):\n        raise KeyError('s')\n"));
            }).find("KeyError: 's'"),
            std::string::npos);
}

TEST_F(NamespaceTest, ToJsonConversions) {
  // Keys become their str() text, so 1 and '1' fall together and the later value wins. True has to
  // give true, not 1, although bool is a subclass of int.
  struct Case {
    char const* python;
    char const* json;
  } const cases[] = {
      {"{'a': [1, 'x', None, True]}", R"({"a":[1,"x",null,true]})"},
      {"True", "true"},
      {"False", "false"},
      {"1", "1"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"(1, (2,))", "[1,[2]]"},
      {"b'\\x01\\xff'", "[1,255]"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"{1: 'one', None: 0, (1, 2): []}", R"j({"(1, 2)":[],"1":"one","None":0})j"},
      {"{1: 'a', '1': 'b'}", R"({"1":"b"})"},
      {"collections.OrderedDict(b=1)", R"({"b":1})"},
      {"type('S', (str,), {})('sub')", R"("sub")"},
      {"range(3)", "[0,1,2]"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(compact(toJson(eval(c.python, "import collections"))), c.json) << c.python;
}

TEST_F(NamespaceTest, ToJsonRefusals) {
  EXPECT_EQ(thrownText([] { toJson(eval("1.5")); }), "<class 'float'> not convertible to json");
  EXPECT_EQ(thrownText([] { toJson(eval("{1}")); }), "<class 'set'> not convertible to json");
  // The message names the type of the item that failed, not of the list around it.
  EXPECT_EQ(thrownText([] { toJson(eval("[1, object()]")); }),
            "<class 'object'> not convertible to json");
  EXPECT_THROW(toJson(eval("[1.5]")), std::invalid_argument);
  // 2 ** 63 is one above the largest signed 64-bit integer; the smallest, -2 ** 63, is among the
  // accepted cases above.
  EXPECT_NE(thrownText([] { toJson(eval("2 ** 63")); }).find("OverflowError"), std::string::npos);
  // Deep and cyclic structures end with Python's recursion error, not a native stack overflow.
  EXPECT_NE(thrownText([] { toJson(eval("a", "a = []\na.append(a)")); }).find("RecursionError"),
            std::string::npos);
  EXPECT_NE(thrownText([] {
              // Each pass wraps the list once more, which gives 100001 levels: finite, unlike the
              // cyclic list above.
              toJson(eval("a", "a = []\nfor _ in range(100000):\n    a = [a]"));
            }).find("RecursionError"),
            std::string::npos);
  // A sequence whose items fail gives no partial value.
  EXPECT_NE(thrownText([] {
              // Python's own iteration takes IndexError as the normal end of a sequence. Here the
              // length promises two items, so the error must be reported rather than give an empty
              // array.
              toJson(eval("S()",
                          "class S:\n    def __len__(self): return 2\n"
                          "    def __getitem__(self, i): raise IndexError('gone')\n"));
            }).find("IndexError: gone"),
            std::string::npos);
  // A Python error left set by one of the refusals would surface in some later, unrelated call on
  // this thread.
  EXPECT_FALSE([] {
    GIL gil;
    return PyErr_Occurred() != nullptr;
  }());
}

TEST_F(NamespaceTest, DefaultHomeIsParentOfLibraryDirectory) {
  // The tests' libnestora lies in out/lib, so the package directory is out/lib/python3.11/...
  std::string first = toString(eval("sys.path[0]", "import sys"));
  std::string const tail = "/out/lib/python3.11/site-packages";
  // The size test comes first because the subtraction is unsigned and would wrap for a shorter
  // path.
  EXPECT_TRUE(first.size() > tail.size() &&
              first.compare(first.size() - tail.size(), tail.size(), tail) == 0)
      << first;
  EXPECT_EQ(
      toString(eval("pavlet.auth.__file__.startswith(sys.path[0])", "import sys, pavlet.auth")),
      "True");
  // In isolated mode Python ignores the PYTHON* environment variables and the user's site
  // directory.
  EXPECT_EQ(toString(eval("sys.flags.isolated", "import sys")), "1");
}

}  // namespace
