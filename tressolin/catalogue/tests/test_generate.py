"""Tests of the catalogue generator: the checks that guard the table, and the shape of the classes
it writes. The generated code's compilation is checked by compile_check.py."""

import copy
import io
import json
import os
import re
import sys
import tempfile
import unittest
from contextlib import redirect_stderr

HERE = os.path.dirname(os.path.abspath(__file__))
CATALOGUE = os.path.dirname(HERE)
sys.path.insert(0, CATALOGUE)

import generate  # noqa: E402

TABLE_PATH = os.path.join(CATALOGUE, "methods.json")
with open(TABLE_PATH, encoding="utf-8") as handle:
    TABLE = json.load(handle)


def method(table, name):
    return next(m for m in table["methods"] if m["name"] == name)


def block(text, start):
    """The declaration or definition that starts with `start`, up to the closing brace at its own
    indentation."""
    begin = text.index(start)
    indent = start[:len(start) - len(start.lstrip())]
    end = text.index("\n" + indent + "}", begin)
    return text[begin:end + len(indent) + 2]


class TableChecks(unittest.TestCase):
    def test_checked_in_table_passes_with_the_expected_counts(self):
        table = generate.load_table(TABLE_PATH)
        methods = table["methods"]
        self.assertEqual(len(methods), 112)
        self.assertEqual(methods[0]["name"], "AddLocalAuth")
        self.assertEqual(methods[-1]["name"], "GetExtrudersConfigs")
        self.assertEqual(sum(1 for m in methods if m["parameters"]), 63)
        self.assertEqual({m["name"] for m in methods if not m["log_parameters"]}, generate.EXPECTED_UNLOGGED)
        self.assertEqual([n["wire"] for n in table["notifications"]], [
            "system_notification", "state_notification", "error_notification", "error_acknowledged",
            "get_raw", "get_term", "camera_frame", "extruder_change", "network_state_change",
            "firware_updates_info_change"])

    def test_faulty_tables_are_refused_with_the_reason(self):
        def drop_method(t): del t["methods"][5]
        def json_to_nothing(t): method(t, "GetConfig")["result"] = "nothing"
        def optional_to_required(t): method(t, "WifiScan")["parameters"][0]["optional"] = False
        def log_password(t): method(t, "WifiConnect")["log_parameters"] = True
        def log_off_elsewhere(t): method(t, "Ping")["log_parameters"] = False
        def drop_parameter(t): method(t, "Print")["parameters"].pop()
        def drop_notification(t): t["notifications"].pop()
        def twice_wire(t): method(t, "Park")["wire"] = "ping"
        def bad_version(t): method(t, "Park")["since"] = "1..0"
        def float_kind(t): method(t, "SetZAdjustedOffset")["parameters"][0]["kind"] = "float"
        def keyword_key(t): method(t, "Cancel")["parameters"][0]["key"] = "default"
        def reserved_key(t): method(t, "Cancel")["parameters"][0]["key"] = "rpc"
        def required_after_optional(t):
            parameters = method(t, "Print")["parameters"]
            parameters.insert(0, parameters.pop())
        def unknown_column(t): method(t, "Ping")["minimum"] = "1.0.0"
        def notification_named_like_method(t): t["notifications"][0]["name"] = "Ping"
        def missing_header(t): del t["headers"]["log"]
        def raw_bytes_without_reader(t): t["notifications"][6]["printer_reader"] = False
        cases = [
            (drop_method, "111 methods, expected 112"),
            (json_to_nothing, "result kinds are {bool 5, double 2, int 1, json 57, nothing 46, string 1}"),
            (optional_to_required, "parameter kinds are"),
            (log_password, "missing: WifiConnect"),
            (log_off_elsewhere, "not expected: Ping"),
            (drop_parameter, "bool optional 20"),
            (drop_notification, "9 incoming messages, expected 10"),
            (twice_wire, "the wire name 'ping' appears twice"),
            (bad_version, "'1..0' is not a dotted version"),
            (float_kind, "unknown kind 'float'"),
            (keyword_key, "'default' is a keyword"),
            (reserved_key, "clashes with a generated name"),
            (required_after_optional, "a required parameter follows an optional one"),
            (unknown_column, "unknown column(s) minimum"),
            (notification_named_like_method, "already used"),
            (missing_header, "headers: missing log"),
            (raw_bytes_without_reader, "the printer's reader must stay registered"),
        ]
        for change, reason in cases:
            with self.subTest(change.__name__):
                table = copy.deepcopy(TABLE)
                change(table)
                with self.assertRaises(generate.TableError) as caught:
                    generate.check_table(table)
                self.assertIn(reason, str(caught.exception))

    def test_refused_table_fails_the_run_and_writes_nothing(self):
        table = copy.deepcopy(TABLE)
        table["methods"].pop()
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "methods.json")
            with open(path, "w", encoding="utf-8") as handle:
                json.dump(table, handle)
            out_dir = os.path.join(work, "out")
            stderr = io.StringIO()
            with redirect_stderr(stderr):
                status = generate.main(["--table", path, "--out-dir", out_dir])
            self.assertEqual(status, 1)
            self.assertIn("111 methods, expected 112", stderr.getvalue())
            self.assertFalse(os.path.exists(out_dir))

    def test_unreadable_table_is_reported(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "methods.json")
            with open(path, "w", encoding="utf-8") as handle:
                handle.write('{"methods": [')
            stderr = io.StringIO()
            with redirect_stderr(stderr):
                status = generate.main(["--table", path, "--out-dir", work])
            self.assertEqual(status, 1)
            self.assertIn("not valid JSON", stderr.getvalue())


class GeneratedShape(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as out_dir:
            self_status = generate.main(["--table", TABLE_PATH, "--out-dir", out_dir])
            assert self_status == 0
            cls.files = {}
            for name in sorted(os.listdir(os.path.join(out_dir, "src"))):
                with open(os.path.join(out_dir, "src", name), encoding="utf-8") as handle:
                    cls.files[name] = handle.read()
        cls.header = cls.files["methods.h"]
        cls.source = cls.files["methods.cpp"]
        cls.codegen_header = cls.files["printer_codegen.h"]
        cls.codegen_source = cls.files["printer_codegen.cpp"]

    def test_writes_the_four_files_and_nothing_else(self):
        self.assertEqual(sorted(self.files), ["methods.cpp", "methods.h", "printer_codegen.cpp", "printer_codegen.h"])
        self.assertEqual(generate.render(TABLE), self.files)  # the same table gives the same text

    def test_authorize(self):
        declaration = block(self.header, "class Authorize : public AsynchronousMethod {")
        self.assertIn("        Parameters(std::string const& username, boost::optional<std::string const&> palvorin_token, "
                      "boost::optional<std::string const&> local_secret, boost::optional<bool> chamber_blink);", declaration)
        fields = re.findall(r"^        (\S.*) (\w+);$", declaration, re.M)
        self.assertEqual(fields, [("std::string", "username"), ("boost::optional<std::string>", "palvorin_token"),
                                  ("boost::optional<std::string>", "local_secret"), ("boost::optional<bool>", "chamber_blink")])
        self.assertIn("boost::future<Json::Value> invoke(JsonRpc& rpc, Parameters const& parameters);", declaration)
        self.assertIn("boost::future<Json::Value> invoke(JsonRpc& rpc, std::string const& username, "
                      "boost::optional<std::string const&> palvorin_token", declaration)
        constructor = block(self.source, "Authorize::Authorize()")
        self.assertIn('AsynchronousMethod("authorize")', constructor)
        self.assertIn("logParameters = false;", constructor)
        invoke = block(self.source, "boost::future<Json::Value> Authorize::invoke(JsonRpc& rpc, Parameters const& parameters)")
        self.assertIn('    json["username"] = tressolin::toJson(parameters.username);', invoke)
        self.assertIn('    if (parameters.chamber_blink) {\n        json["chamber_blink"] = tressolin::toJson(*parameters.chamber_blink);',
                      invoke)
        self.assertIn("return resultAsJson(AsynchronousMethod::invoke(rpc, json));", invoke)

        gated = block(self.codegen_header, "    class AuthorizeMethod : private ::tressolin::methods::Authorize {")
        self.assertIn('static constexpr char const minimumVersion[] = "1.8.0";', gated)
        self.assertIn("boost::future<Json::Value> operator()(::tressolin::methods::Authorize::Parameters const& parameters);", gated)
        self.assertIn("std::weak_ptr<PrinterPrivate> printerPrivate;", gated)
        self.assertIn('"Unsupported method Authorize for morvel version "', self.codegen_source)

    def test_ping(self):
        declaration = block(self.header, "class Ping : public AsynchronousMethod {")
        self.assertNotIn("Parameters", declaration)
        self.assertEqual(re.findall(r"invoke\(.*\);", declaration), ["invoke(JsonRpc& rpc);"])
        self.assertIn("boost::future<bool> invoke(JsonRpc& rpc);", declaration)
        constructor = block(self.source, "Ping::Ping()")
        self.assertNotIn("logParameters", constructor)
        invoke = block(self.source, "boost::future<bool> Ping::invoke(JsonRpc& rpc)")
        self.assertIn("resultAsBool(AsynchronousMethod::invoke(rpc, Json::Value(Json::objectValue)))", invoke)
        gated = block(self.codegen_header, "    class PingMethod : private ::tressolin::methods::Ping {")
        self.assertEqual(re.findall(r"operator\(\)\(.*\);", gated), ["operator()();"])

    def test_wifi_scan(self):
        declaration = block(self.header, "class WifiScan : public AsynchronousMethod {")
        self.assertIn("Parameters(boost::optional<bool> force_rescan);", declaration)
        invoke = block(self.source, "boost::future<Json::Value> WifiScan::invoke(JsonRpc& rpc, Parameters const& parameters)")
        # Absent stays out; a present false is sent.
        self.assertIn('    if (parameters.force_rescan) {\n        json["force_rescan"] = tressolin::toJson(*parameters.force_rescan);',
                      invoke)

    def test_set_static_ipv4(self):
        declaration = block(self.header, "class SetStaticIpv4 : public AsynchronousMethod {")
        self.assertIn("boost::optional<Json::Value> dns;", declaration)
        self.assertIn("boost::future<void> invoke(JsonRpc& rpc, Parameters const& parameters);", declaration)
        invoke = block(self.source, "boost::future<void> SetStaticIpv4::invoke(JsonRpc& rpc, Parameters const& parameters)")
        keys = re.findall(r'json\["(\w+)"\]', invoke)
        self.assertEqual(keys, ["service_path", "ip", "netmask", "gateway", "dns", "use_static"])
        # A JSON value goes in unchanged, null included.
        self.assertIn('    if (parameters.dns) {\n        json["dns"] = *parameters.dns;', invoke)
        self.assertIn("resultAsNothing(", invoke)
        self.assertNotIn("logParameters", block(self.source, "SetStaticIpv4::SetStaticIpv4()"))
        self.assertIn('minimumVersion[] = "1.1.0"', block(self.codegen_header, "    class SetStaticIpv4Method"))

    def test_add_local_auth(self):
        declaration = block(self.header, "class AddLocalAuth : public AsynchronousMethod {")
        self.assertIn("Parameters(std::string const& username, std::string const& local_secret);", declaration)
        self.assertIn("boost::future<std::string> invoke(JsonRpc& rpc, std::string const& username, "
                      "std::string const& local_secret);", declaration)
        self.assertIn("logParameters = false;", block(self.source, "AddLocalAuth::AddLocalAuth()"))
        self.assertIn("resultAsString(", block(self.source, "boost::future<std::string> AddLocalAuth::invoke(JsonRpc& rpc, Parameters"))
        members = re.findall(r"^    (\w+)Method (\w+);$", self.codegen_header, re.M)
        self.assertEqual(members[0], ("AddLocalAuth", "AddLocalAuth"))
        self.assertEqual([name for name, _ in members], [m["name"] for m in TABLE["methods"]])

    def test_unsigned_crc_and_notification_members(self):
        self.assertIn('json["crc"] = tressolin::toJson(parameters.crc);', self.source)
        self.assertIn("unsigned int crc = params[\"crc\"].asUInt();", self.source)
        notifications = re.findall(r"^    (\w+) (\w+);$", self.codegen_header.split("void setPrivate")[1], re.M)
        self.assertEqual(notifications[-1], ("FirwareUpdatesInfoChange", "firwareUpdatesInfoChange"))
        self.assertIn('registerHandler(printerPrivate, handler, "firware_updates_info_change", callback);', self.codegen_source)
        self.assertIn("class GetRaw : public JsonRpcMethod {", self.header)
        self.assertIn("class CameraFrame : public JsonRpcNotification {", self.header)
        self.assertIn('"Received FirwareUpdatesInfoChange: "', self.source)
        self.assertEqual(self.codegen_source.count(".printerPrivate = printerPrivate;"), 122)


if __name__ == "__main__":
    unittest.main()
