import asyncio
import json
import os
import tempfile
import unittest

from pavlet import auth, control, detect, reflector, settings, tokens

NETWORK = {"uid": "12ab:0007:SER1", "address": "tcp:127.0.0.1:9999", "connection_type": "network",
           "machine_name": "Bench", "ssl_port": "8443"}
USB = {"uid": "12ab:0008:SER2", "address": "pipe:/tmp/printer", "connection_type": "usb"}
RELAY = {"uid": "12ab:0009:SER3", "address": "", "connection_type": "reflector"}


def run(coro):
    return asyncio.run(coro)


class Base(unittest.TestCase):
    def setUp(self):
        control.reset()

    def tearDown(self):
        control.reset()


class TokenTest(Base):
    def test_access_token_checks_only_for_its_printer_and_key(self):
        token = tokens.access_token("ann", "SER1")
        self.assertEqual(tokens.check_access_token(token, "SER1"), "ann")
        self.assertIsNone(tokens.check_access_token(token, "SER2"))
        self.assertIsNone(tokens.check_access_token(token, "SER1", key="other"))
        for bad in ("", "pvt1:x", "pvt2:YW5u:00", None, token + "0", "pvt1:!!:" + token[-64:]):
            self.assertIsNone(tokens.check_access_token(bad, "SER1"), bad)

    def test_key_is_a_setting(self):
        settings.configure(token_key="k2")
        token = tokens.access_token("ann", "SER1")
        self.assertEqual(tokens.check_access_token(token, "SER1", key="k2"), "ann")
        self.assertIsNone(tokens.check_access_token(token, "SER1", key=settings.DEFAULTS["token_key"]))
        with self.assertRaises(KeyError):
            settings.configure(no_such_setting=1)

    def test_auth_info_round_trip_and_tampering(self):
        info = tokens.auth_info("ann", "SER1")
        self.assertEqual(tokens.check_auth_info(info), ("ann", "SER1"))
        forged = json.loads(info)
        forged["username"] = "bob"
        for bad in (json.dumps(forged), "{}", "not json", "[]", json.dumps({"sig": 1})):
            with self.assertRaises(ValueError):
                tokens.check_auth_info(bad)


class AuthTest(Base):
    def setUp(self):
        super().setUp()
        control.set_printers([NETWORK])

    def test_auth_returns_token_and_info(self):
        token, info = run(auth.tressolin_auth("127.0.0.1", "ann", 8443, "secret", None))
        self.assertIsInstance(token, str)
        self.assertIsInstance(info, str)
        self.assertEqual(tokens.check_access_token(token, "SER1"), "ann")
        self.assertEqual(control.calls("auth")[0][1],
                         {"ip": "127.0.0.1", "username": "ann", "port": 8443,
                          "client_secret": "secret", "gallivex_token": None})

    def test_missing_credentials_are_unauthorized(self):
        for args in (("127.0.0.1", None, None, "s", None), ("127.0.0.1", "ann", None, None, None),
                     ("127.0.0.1", "ann", None, "", None)):
            with self.assertRaises(auth.UnauthorizedException, msg=args):
                run(auth.tressolin_auth(*args))

    def test_chosen_outcomes(self):
        for name in ("AuthRejectedException", "AuthTimedOutException", "UnauthorizedException",
                     "AuthNoCloudException"):
            control.set_outcome("auth", name)
            with self.assertRaises(getattr(auth, name)) as caught:
                run(auth.tressolin_auth("127.0.0.1", "ann", None, "s", None))
            self.assertEqual(type(caught.exception).__module__ + "." + type(caught.exception).__qualname__,
                             "pavlet.auth." + name)
        control.set_outcome("auth", None)
        control.set_result("auth", ["not", "a tuple"])
        self.assertEqual(run(auth.tressolin_auth("127.0.0.1", "ann", None, "s", None)), ["not", "a tuple"])

    def test_reauth(self):
        _, info = run(auth.tressolin_auth("127.0.0.1", "ann", None, "s", None))
        token = run(auth.tressolin_reauth("127.0.0.1", "ann", None, "s", None, info))
        self.assertEqual(tokens.check_access_token(token, "SER1"), "ann")
        with self.assertRaises(auth.AuthRejectedException):
            run(auth.tressolin_reauth("127.0.0.1", "bob", None, "s", None, info))
        with self.assertRaises(auth.AuthRejectedException):
            run(auth.tressolin_reauth("127.0.0.1", "ann", None, "s", None, "garbage"))
        # Without auth info only a Gallivex token will do.
        with self.assertRaises(auth.UnauthorizedException):
            run(auth.tressolin_reauth("127.0.0.1", "ann", None, None, None, None))
        token = run(auth.tressolin_reauth("127.0.0.1", "ann", None, None, "gx", None))
        self.assertEqual(tokens.check_access_token(token, "SER1"), "ann")

    def test_printer_id_from_handshake_when_unknown(self):
        control.set_printers([])

        async def scenario(answer):
            async def serve(reader, writer):
                await reader.read(4096)
                if answer is not None:
                    writer.write(answer)
                    await writer.drain()
                    writer.close()
            server = await asyncio.start_server(serve, "127.0.0.1", 0)
            port = server.sockets[0].getsockname()[1]
            try:
                return await auth.tressolin_auth("127.0.0.1", "ann", port, "s", None)
            finally:
                server.close()

        reply = json.dumps({"id": 0, "jsonrpc": "2.0", "result": {"iserial": "XY9"}}).encode()
        token, _ = run(scenario(reply[:10] + reply[10:]))
        self.assertEqual(tokens.check_access_token(token, "XY9"), "ann")
        with self.assertRaises(auth.AuthRejectedException):
            run(scenario(b'{"id": 0, "result": {}}'))
        settings.configure(auth_timeout=0.2)
        with self.assertRaises(auth.AuthTimedOutException):
            run(scenario(None))

    def test_unreachable_printer_is_rejected(self):
        control.set_printers([])
        with self.assertRaises(auth.AuthRejectedException):
            run(auth.tressolin_auth("127.0.0.1", "ann", 1, "s", None))


class ReflectorTest(Base):
    def test_packet(self):
        packet = run(reflector.do_reflector_call("gx", "SER3"))
        self.assertEqual(set(packet), {"relay", "call_id", "client_code", "printer_id"})
        self.assertEqual(packet["relay"], settings.DEFAULTS["relay"])
        self.assertEqual(packet["printer_id"], "SER3")
        self.assertEqual(packet["client_code"], tokens.client_code(packet["call_id"], "SER3"))

    def test_no_token_means_no_cloud(self):
        for token in (None, ""):
            with self.assertRaises(auth.AuthNoCloudException):
                run(reflector.do_reflector_call(token, "SER3"))


class DetectTest(Base):
    def test_reports_on_the_loop_and_shuts_down(self):
        control.set_printers([NETWORK, USB, RELAY])

        async def scenario(token):
            found = []
            loop_thread = asyncio.get_running_loop()
            detector = detect.PalvorinDetector(lambda r: found.append((r, asyncio.get_running_loop())), *token)
            for _ in range(50):
                await asyncio.sleep(0.01)
                if len(found) >= 2:
                    break
            control.add_printer(dict(USB, uid="12ab:0008:NEW"))
            for _ in range(50):
                await asyncio.sleep(0.01)
                if any(r["uid"].endswith("NEW") for r, _ in found):
                    break
            await detector.shut_it_down()
            self.assertTrue(detector._task.done())
            self.assertTrue(all(loop is loop_thread for _, loop in found))
            return sorted(r["uid"] for r, _ in found)

        self.assertEqual(run(scenario(())), ["12ab:0007:SER1", "12ab:0008:NEW", "12ab:0008:SER2"])
        self.assertIn("12ab:0009:SER3", run(scenario(("gx",))))

    def test_failing_callback_does_not_end_detection(self):
        control.set_printers([NETWORK, USB])

        async def scenario():
            seen = []

            def callback(record):
                seen.append(record["uid"])
                raise ValueError("consumer failed")
            detector = detect.PalvorinDetector(callback)
            await asyncio.sleep(0.05)
            await detector.shut_it_down()
            return seen
        with self.assertLogs("pavlet.detect", "ERROR"):
            self.assertEqual(len(run(scenario())), 2)

    def test_a_printer_that_comes_back_is_reported_again(self):
        control.set_printers([NETWORK])

        async def scenario():
            seen = []
            detector = detect.PalvorinDetector(lambda r: seen.append(r["uid"]))

            async def until(count):
                for _ in range(100):
                    if len(seen) >= count:
                        return
                    await asyncio.sleep(0.01)
            await until(1)
            control.remove_printer(NETWORK["uid"])
            await asyncio.sleep(0.05)
            control.add_printer(NETWORK)
            await until(2)
            await detector.shut_it_down()
            return seen
        self.assertEqual(run(scenario()), [NETWORK["uid"]] * 2)

    def test_needs_the_loop(self):
        with self.assertRaises(RuntimeError):
            detect.PalvorinDetector(lambda r: None)


class ControlTest(Base):
    def test_load_from_file(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({"printers": [NETWORK], "outcomes": {"reflector": "AuthNoCloudException"},
                       "settings": {"relay": "10.0.0.1:1"}}, f)
        try:
            control.load(f.name)
        finally:
            os.unlink(f.name)
        self.assertEqual(control.printers(), [NETWORK])
        self.assertEqual(settings.get("relay"), "10.0.0.1:1")
        with self.assertRaises(auth.AuthNoCloudException):
            run(reflector.do_reflector_call("gx", "x"))

    def test_bad_records_are_refused(self):
        with self.assertRaises(ValueError):
            control.add_printer({"uid": "x"})


if __name__ == "__main__":
    unittest.main()
