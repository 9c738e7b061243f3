"""Handshake, the method table, JSON-RPC replies and errors, and the authentication modes."""

import json
import os
import sys
import tempfile
import unittest

from simtest import ControlError, SimProcess, SimTestCase

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from printersim.catalogue import Catalogue  # noqa: E402


def catalogue_rows():
    """The 112 catalogue methods as the simulator sees them: wire name -> {params, result}."""
    with open(Catalogue.catalogue_table_path()) as f:
        wires = [row["wire"] for row in json.load(f)["methods"]]
    catalogue = Catalogue().load()
    rows = {}
    for wire in wires:
        method = catalogue.get(wire)
        rows[wire] = {"params": {k: kind + ("?" if optional else "") for k, (kind, optional) in method.params.items()},
                      "result": method.result_kind}
    return rows

SAMPLE = {"string": "s", "int": 1, "uint": 2, "double": 0.5, "bool": False, "json": {"k": [1]}}
KIND_CHECK = {
    "nothing": lambda v: v is None,
    "bool": lambda v: isinstance(v, bool),
    "int": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "double": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "string": lambda v: isinstance(v, str),
    "json": lambda v: True,
}


def required_params(row):
    return {k: SAMPLE[t] for k, t in row["params"].items() if not t.endswith("?")}


class HandshakeAndMethodsTest(SimTestCase):
    sim_args = ("--api-version", "1.2.3", "--machine-name", "Bench")

    def test_handshake_reports_version_and_identity(self):
        c = self.client()
        reply = c.call("handshake")
        self.assertEqual(reply["result"]["api_version"], "1.2.3")
        self.assertEqual(reply["result"]["machine_name"], "Bench")
        for key in ("vid", "pid", "iserial", "ip", "port"):
            self.assertIn(key, reply["result"])

        self.sim.ctl("set", api_version=None, handshake={"extra": 5, "vid": None})
        result = c.call("handshake")["result"]
        self.assertNotIn("api_version", result)
        self.assertNotIn("vid", result)
        self.assertEqual(result["extra"], 5)
        self.sim.ctl("set", api_version="1.10.0")
        self.assertEqual(c.call("handshake")["result"]["api_version"], "1.10.0")

    def test_every_catalogue_method_answers_with_its_kind(self):
        table = catalogue_rows()
        self.assertEqual(len(table), 112)
        # Transfers need their own set-up, and the camera methods send frames after the reply.
        skip = {"put_init", "put_term", "get_init", "authenticate", "request_camera_frame", "request_camera_stream"}
        c = self.client()
        for name, row in sorted(table.items()):
            if name in skip:
                continue
            with self.subTest(method=name):
                reply = c.call(name, required_params(row))
                self.assertIn("result", reply, reply)
                self.assertTrue(KIND_CHECK[row["result"]](reply["result"]), reply)
        calls = self.sim.events(conn=c.conn, dir="in", kind="request")
        self.assertEqual(len(calls), 112 - len(skip))
        self.assertEqual(calls[0]["method"], sorted(set(table) - skip)[0])

    def test_the_table_is_the_libraries_catalogue_with_replies_of_the_right_kind(self):
        catalogue = Catalogue().load()
        with open(Catalogue.catalogue_table_path()) as f:
            library = json.load(f)["methods"]
        for row in library:
            method = catalogue.get(row["wire"])
            self.assertEqual(method.result_kind, row["result"], row["wire"])
            self.assertEqual(sorted(method.params), sorted(p["key"] for p in row["parameters"]), row["wire"])
            self.assertTrue(KIND_CHECK[method.result_kind](method.reply), row["wire"])
        # Every reply row of the simulator's own table names a catalogue method.
        with open(Catalogue.default_table_path()) as f:
            own = json.load(f)
        self.assertLessEqual(set(own["methods"]), {row["wire"] for row in library})
        self.assertEqual(set(own["extra"]), {"put_raw", "auth_packet"})

    def test_parameters_are_checked(self):
        c = self.client()
        cases = [
            ("deauthorize", {}, "missing parameter 'username'"),
            ("deauthorize", {"username": 5}, "parameter 'username' must be string"),
            ("cancel", {"force": 1}, "parameter 'force' must be bool"),
            ("drm_print", {"layout_id": 2 ** 31}, "parameter 'layout_id' must be int"),
            ("put_term", {"file_id": "1", "length": 0, "crc": -1}, "parameter 'crc' must be uint"),
            ("ping", {"extra": 1}, "unexpected parameter 'extra'"),
            ("ping", [], "params must be an object"),
        ]
        for method, params, text in cases:
            with self.subTest(method=method, params=params):
                err = c.call(method, params)["error"]
                self.assertEqual((err["code"], err["data"]), (-32602, text))
        self.assertTrue(c.call("put_term", {"file_id": "9", "length": 0, "crc": 4294967295})["error"]["data"]
                        .startswith("unknown file id"))
        self.sim.ctl("set", param_check=False)
        self.assertEqual(c.call("ping", {"extra": 1})["result"], True)

    def test_json_rpc_errors_and_ids(self):
        c = self.client()
        self.assertEqual(c.call("no_such_method")["error"]["code"], -32601)
        c.send(b'{"jsonrpc":"2.0","id":7,"method":')
        c.send(b'"ping"}')
        self.assertEqual(c.read_message(), {"jsonrpc": "2.0", "id": 7, "result": True})
        for text, code in [(b'{"jsonrpc":"2.0",]', -32700), (b"[" * 50000 + b"]" * 50000, -32700),
                           (b'{"s":"\xff"}', -32700), (b"[]", -32600), (b'{"id":3}', -32600),
                           (b'{"jsonrpc":"1.0","id":4,"method":"ping"}', -32600)]:
            with self.subTest(text=text):
                c.send(text)
                self.assertEqual(c.read_message()["error"]["code"], code)
        # Ids come back exactly as sent; a notification gets no reply.
        c.send(b'{"jsonrpc":"2.0","method":"ping"}{"jsonrpc":"2.0","id":"abc","method":"ping"}'
               b'{"jsonrpc":"2.0","id":4294967296,"method":"ping"}')
        self.assertEqual(c.read_message()["id"], "abc")
        self.assertEqual(c.read_message()["id"], 4294967296)
        c.send(b'[{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"ping"},5]')
        batch = c.read_message()
        self.assertEqual([m.get("result", m.get("error", {}).get("code")) for m in batch], [True, -32600])
        events = self.sim.events(conn=c.conn, dir="in", method="ping", kind="notification")
        self.assertEqual(len(events), 2)
        self.assertTrue(events[0]["params_absent"])

    def test_reply_table_file_overrides_defaults(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump([{"wire_name": "ping", "result": "bool", "reply": False},
                       {"wire_name": "custom_thing", "params": {"n": "int"}, "result": "int", "reply": 42}], f)
        sim = SimProcess("--replies", f.name)
        try:
            c = sim.client()
            self.assertEqual(c.call("ping")["result"], False)
            self.assertEqual(c.call("custom_thing", {"n": 1})["result"], 42)
            self.assertEqual(c.call("get_sound_state")["result"], True)
            c.close()
        finally:
            sim.stop()
            os.unlink(f.name)


class TokenAuthTest(SimTestCase):
    sim_args = ("--auth", "token", "--token", "tok-1")

    def test_token_mode(self):
        c = self.client()
        self.assertEqual(c.call("ping")["error"]["code"], -32001)
        self.assertIn("api_version", c.call("handshake")["result"])
        self.assertEqual(c.call("authenticate", {"access_token": "wrong"})["error"]["code"], -32002)
        self.assertEqual(c.call("ping")["error"]["code"], -32001)
        self.assertIsNone(c.call("authenticate", {"access_token": "tok-1"})["result"])
        self.assertTrue(c.call("ping")["result"])
        order = [e["method"] for e in self.sim.events(conn=c.conn, dir="in")]
        self.assertEqual(order[:3], ["ping", "handshake", "authenticate"])

    def test_tokens_from_the_control_channel_and_a_checker(self):
        self.sim.ctl("set", tokens=["tok-2"])
        c = self.client()
        self.assertIn("error", c.call("authenticate", {"access_token": "tok-1"}))
        self.assertIsNone(c.call("authenticate", {"access_token": "tok-2"})["result"])

        with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
            f.write("def check(token, info):\n    return token.startswith('signed:')\n")
        try:
            self.sim.ctl("set", token_checker=f.name + ":check", close_on_auth_failure=True)
            c2 = self.client()
            self.assertIsNone(c2.call("authenticate", {"access_token": "signed:abc"})["result"])
            c3 = self.client()
            self.assertEqual(c3.call("authenticate", {"access_token": "tok-2"})["error"]["code"], -32002)
            self.assertEqual(c3.read_to_end(), b"")  # closed after the refusal
        finally:
            os.unlink(f.name)
        with self.assertRaises(ControlError):
            self.sim.ctl("set", auth="magic")


class PacketAuthTest(SimTestCase):
    packet = {"call_id": 17, "client_code": "c0de", "printer_id": "P-1"}
    sim_args = ("--auth", "packet", "--relay-packet", json.dumps(packet))

    def test_packet_must_come_first(self):
        c = self.client()
        self.assertEqual(c.call("handshake")["error"]["code"], -32001)
        self.assertEqual(c.call("auth_packet", dict(self.packet, client_code="bad"))["error"]["code"], -32002)
        self.assertIsNone(c.call("auth_packet", self.packet)["result"])
        self.assertIn("api_version", c.call("handshake")["result"])
        params = self.sim.events(conn=c.conn, dir="in", method="auth_packet")[-1]["params"]
        self.assertEqual(params, self.packet)

    def test_packets_of_the_package_scheme(self):
        # The relay checks pavlet's client code for the printer id this printer reports.
        here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(here)), "platform", "pavlet"))
        from pavlet import tokens
        self.sim.ctl("set", packet_checker=os.path.join(here, "pavlet_tokens.py") + ":check_packet",
                     handshake={"iserial": "X1"})
        good = {"call_id": "c" * 32, "client_code": tokens.client_code("c" * 32, "X1"), "printer_id": "X1"}
        c = self.client()
        for bad in (dict(good, printer_id="X2"), dict(good, client_code="0" * 64), dict(good, call_id=7),
                    self.packet):
            self.assertEqual(c.call("auth_packet", bad)["error"]["code"], -32002, bad)
        self.assertIsNone(c.call("auth_packet", good)["result"])
        self.assertEqual(c.call("handshake")["result"]["iserial"], "X1")
        self.sim.ctl("reset")
        self.assertIsNone(self.client().call("auth_packet", self.packet)["result"])


class UnixSocketTest(SimTestCase):
    unix = True

    def test_handshake_over_a_unix_socket(self):
        self.assertTrue(self.sim.address.startswith("unix:"))
        c = self.client()
        self.assertIn("api_version", c.call("handshake")["result"])


if __name__ == "__main__":
    unittest.main()
