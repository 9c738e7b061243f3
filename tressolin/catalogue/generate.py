#!/usr/bin/python3.11
"""Generates the printer method catalogue of libtressolin from methods.json.

    generate.py --table methods.json --out-dir DIR

writes DIR/src/methods.h and DIR/src/methods.cpp (the request classes of namespace
tressolin::methods, their Parameters records, the result conversions and the handlers of the
messages the printer sends), and DIR/src/printer_codegen.h and DIR/src/printer_codegen.cpp (the
printer interface tressolin::PrinterCodegen: one version-gated method object per method and one
notification member per incoming message).

Before writing anything the table is checked: its shape, its names, and the counts of methods,
results and parameter kinds that the rest of the system relies on (the JavaScript bindings, the
printer's own use of five methods, the credential-carrying methods that must never be logged). A
table that fails a check writes nothing and ends the build with a message naming the problem.

Standard library only: the build runs it with the system's Python 3.11.
"""

import argparse
import json
import keyword
import os
import re
import sys
import tempfile
from collections import Counter

# What the catalogue must hold. A change of the table that moves one of these numbers is a change of
# the printer interface: update the number here in the same commit, on purpose.
EXPECTED_METHODS = 112
EXPECTED_WITH_PARAMETERS = 63
EXPECTED_RESULTS = {"json": 58, "nothing": 45, "bool": 5, "int": 1, "double": 2, "string": 1}
EXPECTED_PARAMETERS = {
    ("string", False): 40, ("string", True): 19,
    ("int", False): 15, ("int", True): 3,
    ("unsigned", False): 1,
    ("double", False): 1,
    ("bool", False): 5, ("bool", True): 21,
    ("json", False): 5, ("json", True): 5,
}
# Their parameters carry account credentials or passwords: the call layer must never log them.
EXPECTED_UNLOGGED = {
    "AddLocalAuth", "AddPalvorinAccount", "Authenticate", "Authorize", "Reauthorize",
    "WifiFreAuthorize", "WifiConnect", "SetGallivexCredentials",
}
EXPECTED_NOTIFICATIONS = 10
# The printer itself sends these five without the version gate, so they must exist.
PRINTER_OWN_METHODS = {"Handshake", "Authenticate", "PutInit", "PutTerm", "GetInit"}

PARAMETER_KINDS = {"string", "int", "unsigned", "double", "bool", "json"}
RESULT_KINDS = set(EXPECTED_RESULTS)
FIELD_KINDS = {"string", "int", "unsigned", "bool", "json"}
HEADER_KEYS = {"json", "call_layer", "json_rpc", "log", "connection", "api_version", "printer_state"}

# Names the generated functions use for their own locals and arguments; a parameter key equal to one
# of them would shadow it.
RESERVED_NAMES = {"rpc", "parameters", "json", "lockedState", "callback", "params", "response",
                  "printerPrivate", "handler", "minimumVersion"}
# Keys that are not keywords but still clash with names the generated code spells unqualified.
RESERVED_KEYS = RESERVED_NAMES - {"params"}

CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern
false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr
operator or or_eq private protected public register reinterpret_cast requires return short signed
sizeof static static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())

CLASS_NAME = re.compile(r"^[A-Z][A-Za-z0-9]*$")
MEMBER_NAME = re.compile(r"^[a-z][A-Za-z0-9]*$")
KEY_NAME = re.compile(r"^[a-z][a-z0-9_]*$")
WIRE_NAME = re.compile(r"^[a-z][a-z0-9_]*$")
VERSION = re.compile(r"^[0-9]+(\.[0-9]+)*$")


class TableError(Exception):
    """A fault of the table; its text names the row and the problem."""


# --------------------------------------------------------------------------------------------------
# Reading and checking the table


def load_table(path):
    try:
        with open(path, encoding="utf-8") as handle:
            table = json.load(handle)
    except OSError as error:
        raise TableError("cannot read the table: %s" % error.strerror) from None
    except json.JSONDecodeError as error:
        raise TableError("not valid JSON: %s (line %d, column %d)" % (error.msg, error.lineno, error.colno)) from None
    check_table(table)
    return table


def require(condition, message):
    if not condition:
        raise TableError(message)


def type_name(kind):
    names = {str: "a text", bool: "true or false", list: "a list", dict: "an object", type(None): "null"}
    kinds = kind if isinstance(kind, tuple) else (kind,)
    return " or ".join(names.get(k, k.__name__) for k in kinds)


def check_fields(where, row, fields):
    require(isinstance(row, dict), "%s: each row must be an object" % where)
    for field, kind in fields.items():
        require(field in row, "%s: missing %r" % (where, field))
        require(isinstance(row[field], kind), "%s: %r must be %s" % (where, field, type_name(kind)))
    unknown = set(row) - set(fields)
    require(not unknown, "%s: unknown column(s) %s" % (where, ", ".join(sorted(unknown))))


def check_identifier(where, name, pattern, what):
    require(bool(pattern.match(name)), "%s: %r is not a valid %s" % (where, name, what))
    require(name not in CPP_KEYWORDS and not keyword.iskeyword(name), "%s: %r is a keyword" % (where, name))


def check_table(table):
    require(isinstance(table, dict), "the table must be a JSON object")
    for section in ("headers", "parameter_kinds", "result_kinds", "methods", "notifications"):
        require(section in table, "missing section %r" % section)

    headers = table["headers"]
    require(isinstance(headers, dict), "'headers' must be an object")
    missing = HEADER_KEYS - set(headers)
    require(not missing, "headers: missing %s" % ", ".join(sorted(missing)))

    require(set(table["parameter_kinds"]) == PARAMETER_KINDS,
            "parameter_kinds must define exactly %s" % ", ".join(sorted(PARAMETER_KINDS)))
    for name, kind in table["parameter_kinds"].items():
        check_fields("parameter kind %r" % name, kind, {
            "field": str, "argument": str, "optional_field": str, "optional_argument": str,
            "to_json": (str, type(None)), "read": (str, type(None)), "js": str})
    require(set(table["result_kinds"]) == RESULT_KINDS,
            "result_kinds must define exactly %s" % ", ".join(sorted(RESULT_KINDS)))
    for name, kind in table["result_kinds"].items():
        check_fields("result kind %r" % name, kind, {"type": str, "read": (str, type(None)), "js": str})

    methods = table["methods"]
    require(isinstance(methods, list), "'methods' must be a list")
    names, wires = set(), set()
    for index, method in enumerate(methods, 1):
        where = "method %d (%s)" % (index, method.get("name", "?") if isinstance(method, dict) else "?")
        check_fields(where, method, {"name": str, "wire": str, "group": str, "since": str,
                                     "result": str, "log_parameters": bool, "parameters": list})
        check_identifier(where, method["name"], CLASS_NAME, "class name")
        require(method["name"] not in names, "%s: the name appears twice" % where)
        names.add(method["name"])
        require(bool(WIRE_NAME.match(method["wire"])), "%s: %r is not a valid wire name" % (where, method["wire"]))
        require(method["wire"] not in wires, "%s: the wire name %r appears twice" % (where, method["wire"]))
        wires.add(method["wire"])
        require(bool(VERSION.match(method["since"])), "%s: %r is not a dotted version" % (where, method["since"]))
        require(method["result"] in RESULT_KINDS, "%s: unknown result kind %r" % (where, method["result"]))
        keys = set()
        seen_optional = False
        for parameter in method["parameters"]:
            pwhere = "%s, parameter %r" % (where, parameter.get("key", "?") if isinstance(parameter, dict) else "?")
            check_fields(pwhere, parameter, {"key": str, "kind": str, "optional": bool})
            check_identifier(pwhere, parameter["key"], KEY_NAME, "key")
            require(parameter["key"] not in RESERVED_KEYS, "%s: the key clashes with a generated name" % pwhere)
            require(parameter["key"] not in keys, "%s: the key appears twice" % pwhere)
            keys.add(parameter["key"])
            require(parameter["kind"] in PARAMETER_KINDS, "%s: unknown kind %r" % (pwhere, parameter["kind"]))
            # The JavaScript bindings fill the required fields from the leading arguments.
            require(parameter["optional"] or not seen_optional,
                    "%s: a required parameter follows an optional one" % pwhere)
            seen_optional = seen_optional or parameter["optional"]

    notifications = table["notifications"]
    require(isinstance(notifications, list), "'notifications' must be a list")
    members = set()
    for index, note in enumerate(notifications, 1):
        where = "notification %d (%s)" % (index, note.get("name", "?") if isinstance(note, dict) else "?")
        check_fields(where, note, {"name": str, "member": str, "wire": str, "answers": bool,
                                   "raw_payload": bool, "printer_reader": bool, "fields": list})
        check_identifier(where, note["name"], CLASS_NAME, "class name")
        check_identifier(where, note["member"], MEMBER_NAME, "member name")
        require(note["name"] not in names, "%s: the name is already used by a method or notification" % where)
        names.add(note["name"])
        require(note["member"] not in members, "%s: the member name appears twice" % where)
        members.add(note["member"])
        require(bool(WIRE_NAME.match(note["wire"])), "%s: %r is not a valid wire name" % (where, note["wire"]))
        require(note["wire"] not in wires, "%s: the wire name %r appears twice" % (where, note["wire"]))
        wires.add(note["wire"])
        # Raw bytes after a message can only be taken off the stream by the printer's own reader.
        require(note["printer_reader"] or not note["raw_payload"],
                "%s: raw bytes follow the message, so the printer's reader must stay registered" % where)
        keys = set()
        for field in note["fields"]:
            fwhere = "%s, field %r" % (where, field.get("key", "?") if isinstance(field, dict) else "?")
            check_fields(fwhere, field, {"key": str, "kind": str})
            check_identifier(fwhere, field["key"], KEY_NAME, "key")
            require(field["key"] not in RESERVED_NAMES, "%s: the key clashes with a generated name" % fwhere)
            require(field["key"] not in keys, "%s: the key appears twice" % fwhere)
            keys.add(field["key"])
            require(field["kind"] in FIELD_KINDS, "%s: unknown kind %r" % (fwhere, field["kind"]))

    check_counts(methods, notifications)


def describe(counter):
    return ", ".join("%s %d" % (key, counter[key]) for key in sorted(counter))


def check_counts(methods, notifications):
    problems = []
    if len(methods) != EXPECTED_METHODS:
        problems.append("%d methods, expected %d" % (len(methods), EXPECTED_METHODS))
    results = Counter(method["result"] for method in methods)
    if results != Counter(EXPECTED_RESULTS):
        problems.append("result kinds are {%s}, expected {%s}" % (describe(results), describe(Counter(EXPECTED_RESULTS))))
    kinds = Counter((p["kind"], p["optional"]) for method in methods for p in method["parameters"])
    if kinds != Counter(EXPECTED_PARAMETERS):
        def label(counter):
            return ", ".join("%s%s %d" % (kind, " optional" if optional else "", counter[(kind, optional)])
                             for kind, optional in sorted(counter))
        problems.append("parameter kinds are {%s}, expected {%s}" % (label(kinds), label(Counter(EXPECTED_PARAMETERS))))
    with_parameters = sum(1 for method in methods if method["parameters"])
    if with_parameters != EXPECTED_WITH_PARAMETERS:
        problems.append("%d methods take parameters, expected %d" % (with_parameters, EXPECTED_WITH_PARAMETERS))
    unlogged = {method["name"] for method in methods if not method["log_parameters"]}
    if unlogged != EXPECTED_UNLOGGED:
        extra, lacking = sorted(unlogged - EXPECTED_UNLOGGED), sorted(EXPECTED_UNLOGGED - unlogged)
        problems.append("%d methods log no parameters, expected the %d credential-carrying ones%s%s" % (
            len(unlogged), len(EXPECTED_UNLOGGED),
            "; not expected: " + ", ".join(extra) if extra else "",
            "; missing: " + ", ".join(lacking) if lacking else ""))
    lacking = PRINTER_OWN_METHODS - {method["name"] for method in methods}
    if lacking:
        problems.append("the printer's own methods %s are missing" % ", ".join(sorted(lacking)))
    if len(notifications) != EXPECTED_NOTIFICATIONS:
        problems.append("%d incoming messages, expected %d" % (len(notifications), EXPECTED_NOTIFICATIONS))
    if problems:
        raise TableError("the counts do not match: " + "; ".join(problems))


# --------------------------------------------------------------------------------------------------
# C++ text


class Kinds:
    def __init__(self, table):
        self.parameter = table["parameter_kinds"]
        self.result = table["result_kinds"]

    def field(self, p):
        return self.parameter[p["kind"]]["optional_field" if p["optional"] else "field"]

    def argument(self, p):
        return self.parameter[p["kind"]]["optional_argument" if p["optional"] else "argument"]

    def result_type(self, method):
        return self.result[method["result"]]["type"]

    def future(self, method):
        return "boost::future<%s>" % self.result_type(method)

    def value_type(self, kind):
        return self.parameter[kind]["field"]


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def flat_arguments(kinds, method):
    return ", ".join("%s %s" % (kinds.argument(p), p["key"]) for p in method["parameters"])


def callback_type(kinds, note):
    return "std::function<void(%s)>" % ", ".join(kinds.value_type(f["kind"]) + "&&" for f in note["fields"])


BANNER = "// Generated by tressolin/catalogue/generate.py from methods.json; do not edit.\n"

RESULT_HELPERS = {
    "json": "resultAsJson",
    "nothing": "resultAsNothing",
    "bool": "resultAsBool",
    "int": "resultAsInt",
    "double": "resultAsDouble",
    "string": "resultAsString",
}

# The library is built with hidden symbols; everything the generated headers declare is its public
# interface (the base of Printer and the request classes behind it), so all of it is exported.
EXPORT_PUSH = ("// Exported from the library, which is built with hidden symbols.\n"
               "#pragma GCC visibility push(default)\n\n")
EXPORT_POP = "\n#pragma GCC visibility pop\n"


def methods_header(table, kinds):
    h = table["headers"]
    out = [BANNER, """\
// The request classes of the printer method catalogue, one per printer method, and the handlers of
// the messages that the printer sends to the host.
//
// A request class knows its method's wire name, builds the JSON-RPC "params" object from the
// method's Parameters record (optional parameters left out unless they hold a value) and converts
// the reply's result to the method's result type. Requests are written on the calling thread; each
// returned future becomes ready on a continuation thread of its own once the reply has arrived, and
// holds the failure of the call (an error reply, a lost connection, a result that does not convert)
// instead of a value. A request object keeps no state between calls, so calls may overlap.
//
// A handler reads its message's fields from "params" and calls its callback with them, on the
// connection's service thread.
#ifndef TRESSOLIN_GENERATED_METHODS_H
#define TRESSOLIN_GENERATED_METHODS_H

#include <functional>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/thread/future.hpp>
"""]
    out.append("#include <%s>\n" % h["json"])
    out.append("\n#include <%s>  // AsynchronousMethod, toJson\n" % h["call_layer"])
    out.append("#include <%s>  // JsonRpc, JsonRpcMethod, JsonRpcNotification\n" % h["json_rpc"])
    out.append("\n" + EXPORT_PUSH + "namespace tressolin {\nnamespace methods {\n")
    for method in table["methods"]:
        out.append(request_class_declaration(kinds, method))
    for note in table["notifications"]:
        out.append(handler_class_declaration(kinds, note))
    out.append("\n}  // namespace methods\n}  // namespace tressolin\n" + EXPORT_POP + "\n#endif\n")
    return "".join(out)


def request_class_declaration(kinds, method):
    name = method["name"]
    future = kinds.future(method)
    lines = ["\n// %s: \"%s\", API version %s and later%s.\n" % (
        name, method["wire"], method["since"], "; parameters never logged" if not method["log_parameters"] else "")]
    lines.append("class %s : public AsynchronousMethod {\npublic:\n" % name)
    if method["parameters"]:
        lines.append("    struct Parameters {\n")
        lines.append("        Parameters(%s);\n\n" % flat_arguments(kinds, method))
        for p in method["parameters"]:
            lines.append("        %s %s;\n" % (kinds.field(p), p["key"]))
        lines.append("    };\n\n")
    lines.append("    %s();\n\n" % name)
    if method["parameters"]:
        lines.append("    %s invoke(JsonRpc& rpc, Parameters const& parameters);\n" % future)
        lines.append("    %s invoke(JsonRpc& rpc, %s);\n" % (future, flat_arguments(kinds, method)))
    else:
        lines.append("    %s invoke(JsonRpc& rpc);\n" % future)
    lines.append("};\n")
    return "".join(lines)


def handler_class_declaration(kinds, note):
    name = note["name"]
    base = "JsonRpcMethod" if note["answers"] else "JsonRpcNotification"
    fields = ", ".join('"%s"' % f["key"] for f in note["fields"]) or "no fields"
    lines = ["\n// Handler of \"%s\" (%s)%s.\n" % (
        note["wire"], fields, "; answers with a null result, or an error when the callback fails" if note["answers"] else "")]
    lines.append("class %s : public %s {\npublic:\n" % (name, base))
    lines.append("    using Callback = %s;\n\n" % callback_type(kinds, note))
    lines.append("    explicit %s(Callback const& callback);\n\n" % name)
    if note["answers"]:
        lines.append("    void invoke(Json::Value const& params, std::shared_ptr<JsonRpcMethod::Response> response) override;\n")
    else:
        lines.append("    using JsonRpcNotification::invoke;\n")
        lines.append("    void invoke(Json::Value const& params) override;\n")
    lines.append("\nprivate:\n    std::shared_ptr<Callback> callback;\n};\n")
    return "".join(lines)


def methods_source(table, kinds):
    h = table["headers"]
    out = [BANNER, '#include "methods.h"\n\n#include <ctime>\n#include <ostream>\n#include <utility>\n\n']
    out.append("#include <%s>  // Log\n" % h["log"])
    out.append("""
namespace tressolin {
namespace methods {
namespace {

boost::optional<std::string> copyText(boost::optional<std::string const&> text)
{
    if (text) {
        return std::string(*text);
    }
    return boost::none;
}

// One conversion per result kind, shared by every request class. Each continuation runs on a
// thread of its own (launch::async) when the reply arrives, never on the connection's service
// thread. (Boost's default policy gives the same thread but wakes the waiter about a millisecond
// late, which would cap a caller at a few hundred sequential calls per second.) Taking the reply rethrows the call's failure, which becomes the
// failure of the converted future unchanged; a result that the reader refuses fails it too.
boost::future<Json::Value> resultAsJson(boost::future<Json::Value> call)
{
    return call.then(boost::launch::async, [](boost::future<Json::Value> reply) { return reply.get(); });
}

boost::future<void> resultAsNothing(boost::future<Json::Value> call)
{
    return call.then(boost::launch::async, [](boost::future<Json::Value> reply) { reply.get(); });
}

boost::future<bool> resultAsBool(boost::future<Json::Value> call)
{
    return call.then(boost::launch::async, [](boost::future<Json::Value> reply) { return reply.get().asBool(); });
}

boost::future<int> resultAsInt(boost::future<Json::Value> call)
{
    return call.then(boost::launch::async, [](boost::future<Json::Value> reply) { return reply.get().asInt(); });
}

boost::future<double> resultAsDouble(boost::future<Json::Value> call)
{
    return call.then(boost::launch::async, [](boost::future<Json::Value> reply) { return reply.get().asDouble(); });
}

boost::future<std::string> resultAsString(boost::future<Json::Value> call)
{
    return call.then(boost::launch::async, [](boost::future<Json::Value> reply) { return reply.get().asString(); });
}

// Writes the entry of one received message. The styled text of "params" is costly and the entry
// is dropped at the default threshold, so it is only made when the entry is kept.
void logReceived(char const* file, char const* function, unsigned long line, char const* text,
                 Json::Value const& params)
{
    if (Log::Severity::Spam <= Log::globalLogThreshold()) {
        Log::appendToGlobalLog(Log::Metadata(Log::Severity::Spam, file, function, line, std::time(nullptr)))
            << text << params.toStyledString() << std::endl;
    }
}

}  // namespace
""")
    for method in table["methods"]:
        out.append(request_class_definition(kinds, method))
    for note in table["notifications"]:
        out.append(handler_class_definition(kinds, note))
    out.append("\n}  // namespace methods\n}  // namespace tressolin\n")
    return "".join(out)


def request_class_definition(kinds, method):
    name = method["name"]
    future = kinds.future(method)
    helper = RESULT_HELPERS[method["result"]]
    out = ["\n// %s\n\n" % name]
    out.append("%s::%s()\n    : AsynchronousMethod(%s)\n{\n" % (name, name, cpp_string(method["wire"])))
    if not method["log_parameters"]:
        out.append("    logParameters = false;  // the parameters carry credentials\n")
    out.append("}\n")
    if not method["parameters"]:
        out.append("\n%s %s::invoke(JsonRpc& rpc)\n{\n" % (future, name))
        out.append("    return %s(AsynchronousMethod::invoke(rpc, Json::Value(Json::objectValue)));\n}\n" % helper)
        return "".join(out)

    initialisers = []
    for p in method["parameters"]:
        if p["kind"] == "string" and p["optional"]:
            initialisers.append("%s(copyText(%s))" % (p["key"], p["key"]))
        elif p["kind"] == "json":
            initialisers.append("%s(std::move(%s))" % (p["key"], p["key"]))
        else:
            initialisers.append("%s(%s)" % (p["key"], p["key"]))
    out.append("\n%s::Parameters::Parameters(%s)\n    : %s\n{\n}\n" % (
        name, flat_arguments(kinds, method), "\n    , ".join(initialisers)))

    out.append("\n%s %s::invoke(JsonRpc& rpc, Parameters const& parameters)\n{\n" % (future, name))
    out.append("    Json::Value json(Json::objectValue);\n")
    for p in method["parameters"]:
        convert = kinds.parameter[p["kind"]]["to_json"]
        value = "parameters.%s" % p["key"]
        if p["optional"]:
            value = "*" + value
        value = "tressolin::%s(%s)" % (convert, value) if convert else value
        store = "json[%s] = %s;" % (cpp_string(p["key"]), value)
        if p["optional"]:
            out.append("    if (parameters.%s) {\n        %s\n    }\n" % (p["key"], store))
        else:
            out.append("    %s\n" % store)
    out.append("    return %s(AsynchronousMethod::invoke(rpc, json));\n}\n" % helper)

    out.append("\n%s %s::invoke(JsonRpc& rpc, %s)\n{\n" % (future, name, flat_arguments(kinds, method)))
    moved = ", ".join("std::move(%s)" % p["key"] if p["kind"] == "json" else p["key"] for p in method["parameters"])
    out.append("    return invoke(rpc, Parameters(%s));\n}\n" % moved)
    return "".join(out)


def handler_class_definition(kinds, note):
    name = note["name"]
    text = "Received %s: " % name
    out = ["\n// %s\n\n" % name]
    out.append("%s::%s(Callback const& callback)\n    : callback(std::make_shared<Callback>(callback))\n{\n}\n" % (name, name))
    reads = []
    for f in note["fields"]:
        read = kinds.parameter[f["kind"]]["read"]
        access = "params[%s]" % cpp_string(f["key"])
        reads.append("%s %s = %s;" % (kinds.value_type(f["kind"]), f["key"], "%s.%s()" % (access, read) if read else access))
    call = "(*callback)(%s);" % ", ".join("std::move(%s)" % f["key"] for f in note["fields"])
    if note["answers"]:
        out.append("\nvoid %s::invoke(Json::Value const& params, std::shared_ptr<JsonRpcMethod::Response> response)\n{\n" % name)
        out.append("    // A request that came without an id has no response object and gets no answer.\n")
        out.append("    try {\n")
        out.append("        logReceived(__FILE__, __PRETTY_FUNCTION__, __LINE__, %s, params);\n" % cpp_string(text))
        for read in reads:
            out.append("        %s\n" % read)
        out.append("        %s\n" % call)
        out.append("        if (response) {\n            response->sendResult(Json::Value());\n        }\n")
        out.append("    } catch (...) {\n")
        out.append("        if (response) {\n            response->sendError(Json::Value());\n        }\n")
        out.append("    }\n}\n")
    else:
        out.append("\nvoid %s::invoke(Json::Value const& params)\n{\n" % name)
        out.append("    logReceived(__FILE__, __PRETTY_FUNCTION__, __LINE__, %s, params);\n" % cpp_string(text))
        for read in reads:
            out.append("    %s\n" % read)
        out.append("    %s\n}\n" % call)
    return "".join(out)


def codegen_header(table, kinds):
    out = [BANNER, """\
// The printer interface: tressolin::PrinterCodegen, the public base of tressolin::Printer.
//
// It holds one version-gated method object per printer method, named like the method, and one
// notification member per message that the printer sends, named in lower camel case after it. Every
// member reaches the printer state through a weak reference that setPrivate hands out; before that,
// and once the state is gone, every operation throws tressolin::DisconnectedError.
//
// A method object checks the printer's API version against the method's minimum before anything
// is sent and throws tressolin::MethodNotSupportedError, on the calling thread, when the printer is
// older. Otherwise it sends the request on the calling thread and returns its future; failures of
// the call arrive through that future, never as a throw.
//
// Members take no lock: any thread may call the method objects; one notification member is set or
// unset by one thread at a time. Callbacks run on the connection's service thread.
#ifndef TRESSOLIN_GENERATED_PRINTER_CODEGEN_H
#define TRESSOLIN_GENERATED_PRINTER_CODEGEN_H

#include <functional>
#include <memory>
#include <string>

#include "methods.h"

namespace tressolin {

struct PrinterPrivate;  // the printer state: the library's own, not exported

""" + EXPORT_PUSH + """class PrinterCodegen {
public:
"""]
    for method in table["methods"]:
        out.append(method_object_declaration(kinds, method))
    for note in table["notifications"]:
        out.append(notification_member_declaration(kinds, note))
    out.append("\n    PrinterCodegen();\n\n")
    out.append("    // Points every member at the printer state, in place of what it pointed at before.\n")
    out.append("    // Registers nothing.\n")
    out.append("    void setPrivate(std::shared_ptr<PrinterPrivate> printerPrivate);\n\n")
    for method in table["methods"]:
        out.append("    %sMethod %s;\n" % (method["name"], method["name"]))
    out.append("\n")
    for note in table["notifications"]:
        out.append("    %s %s;\n" % (note["name"], note["member"]))
    out.append("};\n" + EXPORT_POP + "\n}  // namespace tressolin\n\n#endif\n")
    return "".join(out)


def method_object_declaration(kinds, method):
    name = method["name"]
    future = kinds.future(method)
    out = ["\n    class %sMethod : private ::tressolin::methods::%s {\n    public:\n" % (name, name)]
    out.append("        static constexpr char const minimumVersion[] = %s;\n\n" % cpp_string(method["since"]))
    out.append("        %sMethod();\n\n" % name)
    out.append("        bool isSupported();\n        void checkSupported();\n")
    if method["parameters"]:
        out.append("        %s operator()(::tressolin::methods::%s::Parameters const& parameters);\n" % (future, name))
        out.append("        %s operator()(%s);\n" % (future, flat_arguments(kinds, method)))
    else:
        out.append("        %s operator()();\n" % future)
    out.append("\n        std::weak_ptr<PrinterPrivate> printerPrivate;\n    };\n")
    return "".join(out)


def notification_member_declaration(kinds, note):
    name = note["name"]
    out = ["\n    // \"%s\"\n    class %s {\n    public:\n" % (note["wire"], name)]
    out.append("        using Callback = %s;\n\n" % callback_type(kinds, note))
    out.append("        %s();\n\n" % name)
    if note["printer_reader"]:
        out.append("""\
        // The printer object's downloads or camera depend on its own reader of "%s" (for
        // "get_raw" and "camera_frame" only that reader can take the raw bytes that follow off
        // the stream), so that reader stays registered and a callback set here runs after it.
        void setCallback(Callback callback);
        // Drops the callback set above; the printer's own one stays registered. Without one, the
        // wire name is left unregistered.
        void unsetCallback();
        // The printer's own callback, set by the printer object; it runs first on every message.
        void setPrinterCallback(Callback callback);

        std::shared_ptr<::tressolin::methods::%s> handler;
        std::weak_ptr<PrinterPrivate> printerPrivate;

    private:
        void install();

        Callback printerCallback;
        std::shared_ptr<Callback> userCallback;
    };
""" % (note["wire"], name))
    else:
        out.append("""\
        // Registers a handler that calls the callback, in place of any handler of the wire name.
        void setCallback(Callback callback);
        // Removes whatever handler is registered under the wire name.
        void unsetCallback();

        std::shared_ptr<::tressolin::methods::%s> handler;
        std::weak_ptr<PrinterPrivate> printerPrivate;
    };
""" % name)
    return "".join(out)


def codegen_source(table, kinds):
    h = table["headers"]
    out = [BANNER, '#include "printer_codegen.h"\n\n#include <exception>\n#include <utility>\n#include <vector>\n\n#include <boost/throw_exception.hpp>\n\n']
    out.append("#include <%s>  // MethodNotSupportedError, VectorVersion, versionToString\n" % h["api_version"])
    out.append("#include <%s>  // DisconnectedError\n" % h["connection"])
    out.append("#include <%s>  // PrinterPrivate\n" % h["printer_state"])
    out.append("""
namespace tressolin {
namespace {

std::shared_ptr<PrinterPrivate> lockState(std::weak_ptr<PrinterPrivate> const& printerPrivate)
{
    std::shared_ptr<PrinterPrivate> state = printerPrivate.lock();
    if (!state) {
        boost::throw_exception(DisconnectedError());
    }
    return state;
}

// Components compare as numbers, the first difference deciding; when one version is a prefix of
// the other the shorter is the lower (1.8 is below 1.8.0), so an empty version supports nothing.
bool supports(std::weak_ptr<PrinterPrivate> const& printerPrivate, char const* minimum)
{
    std::vector<unsigned> version = lockState(printerPrivate)->apiVersion;
    return !(version < VectorVersion(minimum));
}

void requireSupport(std::weak_ptr<PrinterPrivate> const& printerPrivate, char const* minimum, char const* refusal)
{
    if (supports(printerPrivate, minimum)) {
        return;
    }
    std::shared_ptr<PrinterPrivate> state = lockState(printerPrivate);
    boost::throw_exception(MethodNotSupportedError(refusal + versionToString(state->apiVersion)));
}

// The new handler is registered before the old one is released, so a message that arrives
// meanwhile still finds a live handler.
template <class Handler, class Callback>
void registerHandler(std::weak_ptr<PrinterPrivate> const& printerPrivate, std::shared_ptr<Handler>& handler,
                     char const* wire, Callback const& callback)
{
    std::shared_ptr<PrinterPrivate> state = lockState(printerPrivate);
    std::shared_ptr<Handler> fresh = std::make_shared<Handler>(callback);
    state->jsonRpc().addMethod(wire, std::weak_ptr<JsonRpcMethod>(fresh));
    handler = std::move(fresh);
}

void unregisterHandler(std::weak_ptr<PrinterPrivate> const& printerPrivate, char const* wire)
{
    lockState(printerPrivate)->jsonRpc().removeMethod(wire);
}

}  // namespace
""")
    for method in table["methods"]:
        out.append(method_object_definition(kinds, method))
    for note in table["notifications"]:
        out.append(notification_member_definition(kinds, note))
    out.append("\nPrinterCodegen::PrinterCodegen() = default;\n")
    out.append("\nvoid PrinterCodegen::setPrivate(std::shared_ptr<PrinterPrivate> printerPrivate)\n{\n")
    for method in table["methods"]:
        out.append("    %s.printerPrivate = printerPrivate;\n" % method["name"])
    for note in table["notifications"]:
        out.append("    %s.printerPrivate = printerPrivate;\n" % note["member"])
    out.append("}\n\n}  // namespace tressolin\n")
    return "".join(out)


def method_object_definition(kinds, method):
    name = method["name"]
    cls = "PrinterCodegen::%sMethod" % name
    future = kinds.future(method)
    refusal = "Unsupported method %s for morvel version " % name
    out = ["\n// %s\n\n" % name]
    out.append("%s::%sMethod() = default;\n\n" % (cls, name))
    out.append("bool %s::isSupported()\n{\n    return supports(printerPrivate, minimumVersion);\n}\n\n" % cls)
    out.append("void %s::checkSupported()\n{\n    requireSupport(printerPrivate, minimumVersion, %s);\n}\n" % (
        cls, cpp_string(refusal)))
    # The state stays locked until the request is written, so the endpoint outlives the write.
    gate = "    std::shared_ptr<PrinterPrivate> lockedState = printerPrivate.lock();\n    checkSupported();\n"
    if method["parameters"]:
        out.append("\n%s %s::operator()(::tressolin::methods::%s::Parameters const& parameters)\n{\n" % (future, cls, name))
        out.append(gate + "    return invoke(lockedState->jsonRpc(), parameters);\n}\n")
        out.append("\n%s %s::operator()(%s)\n{\n" % (future, cls, flat_arguments(kinds, method)))
        moved = ", ".join("std::move(%s)" % p["key"] if p["kind"] == "json" else p["key"] for p in method["parameters"])
        out.append(gate + "    return invoke(lockedState->jsonRpc(), %s);\n}\n" % moved)
    else:
        out.append("\n%s %s::operator()()\n{\n" % (future, cls))
        out.append(gate + "    return invoke(lockedState->jsonRpc());\n}\n")
    return "".join(out)


def notification_member_definition(kinds, note):
    name = note["name"]
    cls = "PrinterCodegen::%s" % name
    wire = cpp_string(note["wire"])
    out = ["\n// %s\n\n%s::%s() = default;\n" % (name, cls, name)]
    if not note["printer_reader"]:
        out.append("\nvoid %s::setCallback(Callback callback)\n{\n" % cls)
        out.append("    registerHandler(printerPrivate, handler, %s, callback);\n}\n" % wire)
        out.append("\nvoid %s::unsetCallback()\n{\n    unregisterHandler(printerPrivate, %s);\n}\n" % (cls, wire))
        return "".join(out)

    arguments = ", ".join("%s&& %s" % (kinds.value_type(f["kind"]), f["key"]) for f in note["fields"])
    copies = "".join("            %s %sCopy = %s;\n" % (kinds.value_type(f["kind"]), f["key"], f["key"]) for f in note["fields"])
    first = ", ".join("std::move(%sCopy)" % f["key"] for f in note["fields"])
    second = ", ".join("std::move(%s)" % f["key"] for f in note["fields"])
    out.append("""
void {cls}::setCallback(Callback callback)
{{
    lockState(printerPrivate);
    userCallback = std::make_shared<Callback>(std::move(callback));
    install();
}}

void {cls}::unsetCallback()
{{
    lockState(printerPrivate);
    userCallback.reset();
    if (printerCallback) {{
        install();
    }} else {{
        unregisterHandler(printerPrivate, {wire});
    }}
}}

void {cls}::setPrinterCallback(Callback callback)
{{
    lockState(printerPrivate);
    printerCallback = std::move(callback);
    install();
}}

void {cls}::install()
{{
    Callback combined;
    if (printerCallback && userCallback) {{
        Callback own = printerCallback;
        std::shared_ptr<Callback> user = userCallback;
        combined = [own, user]({arguments}) {{
            // The printer's copy of the fields; the caller's callback gets the originals. The
            // caller's callback sees every message even when the printer's reader refuses it (an
            // unknown download, say); the reader's failure is then what answers the printer.
{copies}            std::exception_ptr ownFailure;
            try {{
                own({first});
            }} catch (...) {{
                ownFailure = std::current_exception();
            }}
            (*user)({second});
            if (ownFailure) {{
                std::rethrow_exception(ownFailure);
            }}
        }};
    }} else if (userCallback) {{
        combined = *userCallback;
    }} else {{
        combined = printerCallback;
    }}
    registerHandler(printerPrivate, handler, {wire}, combined);
}}
""".format(cls=cls, wire=wire, arguments=arguments, copies=copies, first=first, second=second))
    return "".join(out)


# --------------------------------------------------------------------------------------------------
# JavaScript bindings (tressolin/node): the generated base of the JavaScript Printer class

# The C++ type a JavaScript value of each parameter kind is converted to, by the bindings' helper.
JS_CONVERSIONS = {
    "text": "toText",
    "int32": "toInt",
    "uint32": "toUnsigned",
    "number": "toFiniteNumber",
    "boolean": "toBool",
    "JSON": "toJson",
}


def bindings_header(table, kinds):
    out = [BANNER, """\
// tressolin_node::PrinterCodegenWrapper, the generated base of the JavaScript class Printer: the
// printer it stands for, one callback slot per notification, and the %(count)d functions of the class's
// prototype (per method: the method, then its support check; then per notification: its setter
// and its unsetter), in catalogue order. Everything here runs on the JavaScript thread.
#ifndef TRESSOLIN_NODE_GENERATED_PRINTER_CODEGEN_WRAPPER_H
#define TRESSOLIN_NODE_GENERATED_PRINTER_CODEGEN_WRAPPER_H

#include <napi.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge.h"

namespace tressolin {
class Printer;
}

namespace tressolin_node {

class PrinterCodegenWrapper {
public:
    explicit PrinterCodegenWrapper(std::shared_ptr<tressolin::Printer> printer);
    virtual ~PrinterCodegenWrapper();
    PrinterCodegenWrapper(PrinterCodegenWrapper const&) = delete;
    PrinterCodegenWrapper& operator=(PrinterCodegenWrapper const&) = delete;

    // Appends the %(count)d prototype functions, in registration order.
    static void addMembers(std::vector<napi_property_descriptor>& members);

    std::shared_ptr<tressolin::Printer> printer;

""" % {"count": len(registered_names(table))}]
    for note in table["notifications"]:
        types = ", ".join(kinds.value_type(f["kind"]) for f in note["fields"])
        out.append("    std::shared_ptr<CallbackHelper<%s>> %sCallback;\n" % (types, note["member"]))
    out.append("""
protected:
    // The wrapper of a call's receiver; a TypeError when the receiver is not a Printer. Defined
    // with the Printer class.
    static PrinterCodegenWrapper& holder(Napi::CallbackInfo const& info);

private:
""")
    for method in table["methods"]:
        out.append("    static napi_value %s(napi_env env, napi_callback_info cbinfo);\n" % method["name"])
        out.append("    static napi_value %sIsSupported(napi_env env, napi_callback_info cbinfo);\n" % method["name"])
    for note in table["notifications"]:
        out.append("    static napi_value set%sCallback(napi_env env, napi_callback_info cbinfo);\n" % note["name"])
        out.append("    static napi_value unset%sCallback(napi_env env, napi_callback_info cbinfo);\n" % note["name"])
    out.append("};\n\n}  // namespace tressolin_node\n\n#endif\n")
    return "".join(out)


def registered_names(table):
    names = []
    for method in table["methods"]:
        names += [method["name"], method["name"] + "IsSupported"]
    for note in table["notifications"]:
        names += ["set%sCallback" % note["name"], "unset%sCallback" % note["name"]]
    return names


def js_conversion(kinds, p, i):
    """The conversion of argument i to parameter p (a number names its parameter in its error)."""
    convert = JS_CONVERSIONS[kinds.parameter[p["kind"]]["js"]]
    extra = ", %s" % cpp_string(p["key"]) if convert == "toFiniteNumber" else ""
    return "%s(info[%d]%s)" % (convert, i, extra)


def method_binding(kinds, method):
    name = method["name"]
    value = kinds.result_type(method)
    out = ["\nnapi_value PrinterCodegenWrapper::%s(napi_env env, napi_callback_info cbinfo)\n{\n" % name]
    out.append("    return guarded(env, [&]() -> napi_value {\n")
    out.append("        Napi::CallbackInfo info(env, cbinfo);\n")
    out.append("        PrinterCodegenWrapper& self = holder(info);\n")
    params = method["parameters"]
    if params:
        # Converted one by one into locals, first to last, so a conversion that throws stops the
        # call before any later argument is read.
        args = []
        for i, p in enumerate(params):
            if p["optional"]:
                args.append("boost::none")
                continue
            out.append("        %s %s = %s;\n" % (kinds.value_type(p["kind"]), p["key"], js_conversion(kinds, p, i)))
            args.append("std::move(%s)" % p["key"] if p["kind"] == "json" else p["key"])
        out.append("        ::tressolin::methods::%s::Parameters parameters(%s);\n" % (name, ", ".join(args)))
        for i, p in enumerate(params):
            if not p["optional"]:
                continue
            out.append("        if (isGiven(info[%d])) parameters.%s = %s;\n" % (i, p["key"], js_conversion(kinds, p, i)))
        call = "self.printer->%s(parameters)" % name
    else:
        call = "self.printer->%s()" % name
    out.append("        return FutureHelper<%s>::watch(info.Env(), %s);\n" % (value, call))
    out.append("    });\n}\n")
    out.append("\nnapi_value PrinterCodegenWrapper::%sIsSupported(napi_env env, napi_callback_info cbinfo)\n{\n" % name)
    out.append("    return guarded(env, [&]() -> napi_value {\n")
    out.append("        Napi::CallbackInfo info(env, cbinfo);\n")
    out.append("        return Napi::Boolean::New(info.Env(), holder(info).printer->%s.isSupported());\n" % name)
    out.append("    });\n}\n")
    return "".join(out)


def notification_binding(kinds, note):
    name = note["name"]
    member = note["member"]
    types = ", ".join(kinds.value_type(f["kind"]) for f in note["fields"])
    parameters = ", ".join("%s&& %s" % (kinds.value_type(f["kind"]), f["key"]) for f in note["fields"])
    moved = ", ".join("std::move(%s)" % f["key"] for f in note["fields"])
    return """
napi_value PrinterCodegenWrapper::set%(name)sCallback(napi_env env, napi_callback_info cbinfo)
{
    return guarded(env, [&]() -> napi_value {
        Napi::CallbackInfo info(env, cbinfo);
        PrinterCodegenWrapper& self = holder(info);
        Napi::Function callback = callableArgument(info[0]);
        // The earlier bridge goes first: what it still holds, and what reaches its forwarder
        // from now on, is dropped.
        self.%(member)sCallback = std::make_shared<CallbackHelper<%(types)s>>(info.Env(), callback);
        std::weak_ptr<CallbackHelper<%(types)s>> bridge = self.%(member)sCallback;
        self.printer->%(member)s.setCallback([bridge](%(parameters)s) {
            if (auto helper = bridge.lock()) (*helper)(%(moved)s);
        });
        return info.Env().Undefined();
    });
}

napi_value PrinterCodegenWrapper::unset%(name)sCallback(napi_env env, napi_callback_info cbinfo)
{
    return guarded(env, [&]() -> napi_value {
        Napi::CallbackInfo info(env, cbinfo);
        PrinterCodegenWrapper& self = holder(info);
        self.printer->%(member)s.unsetCallback();
        self.%(member)sCallback.reset();
        return info.Env().Undefined();
    });
}
""" % {"name": name, "member": member, "types": types, "parameters": parameters, "moved": moved}


def bindings_source(table, kinds):
    out = [BANNER, """\
#include "printer_codegen_wrapper.h"

#include <utility>

#include "class_support.h"
#include "conversions.h"
#include "errors.h"
#include "tressolin/printer.h"

namespace tressolin_node {

PrinterCodegenWrapper::PrinterCodegenWrapper(std::shared_ptr<tressolin::Printer> printer)
    : printer(std::move(printer))
{
}

PrinterCodegenWrapper::~PrinterCodegenWrapper() = default;

void PrinterCodegenWrapper::addMembers(std::vector<napi_property_descriptor>& members)
{
    // Writable, enumerable and configurable, like methods assigned in JavaScript.
    auto add = [&members](char const* name, napi_callback method) {
        members.push_back({name, nullptr, method, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr});
    };
"""]
    # Each function's C++ name is its name on the prototype.
    for n in registered_names(table):
        out.append("    add(%s, &%s);\n" % (cpp_string(n), n))
    out.append("}\n")
    for method in table["methods"]:
        out.append(method_binding(kinds, method))
    for note in table["notifications"]:
        out.append(notification_binding(kinds, note))
    out.append("\n}  // namespace tressolin_node\n")
    return "".join(out)


def render_bindings(table):
    kinds = Kinds(table)
    return {
        "printer_codegen_wrapper.h": bindings_header(table, kinds),
        "printer_codegen_wrapper.cpp": bindings_source(table, kinds),
    }


# --------------------------------------------------------------------------------------------------
# Writing


def render(table):
    kinds = Kinds(table)
    return {
        "methods.h": methods_header(table, kinds),
        "methods.cpp": methods_source(table, kinds),
        "printer_codegen.h": codegen_header(table, kinds),
        "printer_codegen.cpp": codegen_source(table, kinds),
    }


def write_all(files, out_dir):
    """Writes each file through a temporary beside it, so an interrupted run leaves no half file."""
    target = os.path.join(out_dir, "src")
    os.makedirs(target, exist_ok=True)
    for name, text in files.items():
        descriptor, temporary = tempfile.mkstemp(prefix="." + name + ".", dir=target)
        try:
            with os.fdopen(descriptor, "w", encoding="utf-8") as handle:
                handle.write(text)
            os.replace(temporary, os.path.join(target, name))
        except BaseException:
            if os.path.exists(temporary):
                os.unlink(temporary)
            raise


def main(argv=None):
    parser = argparse.ArgumentParser(description="Generate the printer method catalogue of libtressolin.")
    parser.add_argument("--table", required=True, help="the catalogue table (methods.json)")
    parser.add_argument("--out-dir", required=True, help="where to write src/methods.h and the other files")
    parser.add_argument("--bindings", action="store_true",
                        help="write the JavaScript bindings' src/printer_codegen_wrapper.{h,cpp} instead")
    arguments = parser.parse_args(argv)
    try:
        table = load_table(arguments.table)
        files = render_bindings(table) if arguments.bindings else render(table)
        write_all(files, arguments.out_dir)
    except TableError as error:
        print("generate.py: %s: %s" % (arguments.table, error), file=sys.stderr)
        return 1
    except OSError as error:
        print("generate.py: cannot write into %s: %s" % (arguments.out_dir, error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
