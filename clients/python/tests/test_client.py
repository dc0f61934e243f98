"""The client against a real `quillrpc serve`, over each transport."""

import builtins
import concurrent.futures
import json
import ssl
import tempfile
import unittest
import uuid

import quillrpc

from .serve import Serve, make_certificates


class Behaviour:
    """What a client does against the server, whatever the transport. A subclass starts
    cls.server and says how to connect (connect)."""

    def setUp(self):
        self.client = self.connect()
        self.addCleanup(self.client.close)

    def test_results_keep_every_JSON_kind(self):
        values = [
            0, 7, -7, (1 << 64) - 1, -(1 << 63), 1.5, 1e300, float("inf"), float("-inf"),
            True, False, None, "", "h\u00e9llo \U0001d11e", "quote \" backslash \\ nul \0",
            "lone \ud800 surrogate", [], [1, [2, [3]]], {}, {"a": {"b": [None]}, "\u00e9": 1},
        ]
        self.assertEqual(self.client.call("echo", values), values)
        self.assertEqual(self.client.call("echo", float("nan")), None)
        self.assertEqual(self.client.call("add", 2, 3.5), 5.5)

    def test_error_answers(self):
        text = 'disk "full" \\ now'
        cases = [
            (("fail", text), quillrpc.HANDLER_FAILED, "Got std::exception '{}'".format(text)),
            (("nosuch",), quillrpc.UNKNOWN_REQUEST, "Unknown request"),
            (("add", 1), quillrpc.WRONG_PARAMETER_COUNT, "Expected 2 parameters, got 1"),
            (("add", 1, "x"), 1, "add takes two numbers"),
            (("count", 1), 2, "count answers exchanges only: send it with quillrpc exchange"),
        ]
        for (method, *params), code, message in cases:
            with self.subTest(method=method, params=params):
                with self.assertRaises(quillrpc.RemoteError) as raised:
                    self.client.call(method, *params)
                self.assertEqual((raised.exception.code, raised.exception.message),
                                 (code, message))
                request = json.loads(raised.exception.original_request)
                self.assertEqual((request["method"], request["params"]), (method, params))

    def test_notification_reaches_the_server(self):
        token = uuid.uuid4().hex
        self.client.notify("note", token)
        self.server.wait_for_line(lambda line: line == 'note ["{}"]'.format(token))

    def test_exchange_runs_to_its_end(self):
        exchange = self.client.exchange("count", 3)
        self.assertEqual(list(exchange), [1, 2, 3])
        self.assertEqual(list(exchange), [])

    def test_failed_exchange_raises_its_error_then_ends(self):
        exchange = self.client.exchange("nosuch", 1)
        with self.assertRaises(quillrpc.RemoteError) as raised:
            next(exchange)
        self.assertEqual(raised.exception.code, quillrpc.UNKNOWN_REQUEST)
        self.assertEqual(json.loads(raised.exception.original_request)["xid"], exchange.xid)
        self.assertEqual(list(exchange), [])

    def test_pushes_arrive_before_the_answer_that_follows_them(self):
        events = []
        self.client.on_push("tick", lambda n: events.append(("tick", n)))
        for answer in self.client.exchange("ticker", 3):
            events.append(("answer", answer))
        self.assertEqual(events, [("tick", 1), ("tick", 2), ("tick", 3), ("answer", 3)])
        self.client.on_push("tick", None)
        self.assertEqual(list(self.client.exchange("ticker", 1)), [1])
        self.assertEqual(len(events), 4)

    def test_timeout_ends_the_call_and_the_session_goes_on(self):
        with self.assertRaises(quillrpc.TimeoutError) as raised:
            self.client.call("sleep", 60000, timeout=0.2)
        self.assertIsInstance(raised.exception, builtins.TimeoutError)
        self.assertEqual(raised.exception.code, quillrpc.DEADLINE_EXCEEDED)
        self.assertEqual(self.client.call("sleep", 1, timeout=30), 1)

    def test_calls_from_many_threads_get_their_own_answers(self):
        def run(thread):
            return [self.client.call("echo", [thread, n]) for n in range(50)]

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(run, range(8)))
        self.assertEqual(answers, [[[thread, n] for n in range(50)] for thread in range(8)])

    def test_closed_client_refuses_calls(self):
        self.client.close()
        for send in (lambda: self.client.call("echo", 1), lambda: self.client.notify("note", 1),
                     lambda: self.client.exchange("count", 1)):
            with self.assertRaises(quillrpc.ConnectionClosedError):
                send()


class UnixTest(Behaviour, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        directory = tempfile.TemporaryDirectory()
        cls.addClassCleanup(directory.cleanup)
        cls.server = Serve("unix:{}/serve.sock".format(directory.name))
        cls.addClassCleanup(cls.server.stop)

    def connect(self):
        return quillrpc.Client(self.server.spec)


class TCPTest(Behaviour, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Serve("tcp:127.0.0.1:0")
        cls.addClassCleanup(cls.server.stop)

    def connect(self):
        return quillrpc.Client(self.server.spec)


class TLSTest(Behaviour, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        directory = tempfile.TemporaryDirectory()
        cls.addClassCleanup(directory.cleanup)
        cls.files = make_certificates(directory.name)
        cls.server = Serve("tls:127.0.0.1:0", "--cert", cls.files["server.pem"],
                           "--key", cls.files["server.key"])
        cls.addClassCleanup(cls.server.stop)
        cls.port = cls.server.spec.rpartition(":")[2]

    def connect(self, host="localhost", **options):
        options.setdefault("ca_file", self.files["ca.pem"])
        return quillrpc.Client("tls:{}:{}".format(host, self.port), **options)

    def test_server_certificate_is_verified(self):
        cases = [
            ("127.0.0.1", {}, None),  # an IP address is matched against the IP names
            ("localhost", {"ca_file": self.files["other-ca.pem"]}, ssl.SSLCertVerificationError),
            ("127.0.0.1", {"server_name": "elsewhere"}, ssl.SSLCertVerificationError),
            ("127.0.0.1", {"server_name": "localhost"}, None),
        ]
        for host, options, failure in cases:
            with self.subTest(host=host, options=options):
                if failure is not None:
                    with self.assertRaises(failure):
                        self.connect(host, **options)
                    continue
                with self.connect(host, **options) as client:
                    self.assertEqual(client.call("add", 1, 2), 3)

    def test_client_certificate_when_the_server_requires_one(self):
        server = Serve("tls:127.0.0.1:0", "--cert", self.files["server.pem"],
                       "--key", self.files["server.key"], "--ca", self.files["ca.pem"],
                       "--require-client-cert")
        self.addCleanup(server.stop)
        port = server.spec.rpartition(":")[2]
        spec = "tls:localhost:" + port
        with quillrpc.Client(spec, ca_file=self.files["ca.pem"], cert_file=self.files["client.pem"],
                             key_file=self.files["client.key"]) as client:
            self.assertEqual(client.call("add", 1, 2), 3)
        with self.assertRaises((quillrpc.ConnectionClosedError, ssl.SSLError)):
            with quillrpc.Client(spec, ca_file=self.files["ca.pem"]) as client:
                client.call("add", 1, 2)


if __name__ == "__main__":
    unittest.main()
