"""The client against a scripted peer, for what a real server does not readily show: messages
it must drop, cancellations it sends, timeouts of silent calls and connections that break."""

import json
import os
import socket
import struct
import tempfile
import threading
import unittest

import quillrpc

from .serve import WAIT_SECONDS


class Peer:
    """The server end of one client connection over a Unix socket, written frame by frame."""

    def __init__(self, directory):
        path = os.path.join(directory, "peer.sock")
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(path)
        self._listener.listen(1)
        self.spec = "unix:" + path
        self._sock = None

    def accept(self):
        if self._sock is not None:
            self._sock.close()
        self._listener.settimeout(WAIT_SECONDS)
        self._sock, _ = self._listener.accept()
        self._sock.settimeout(WAIT_SECONDS)

    def send_text(self, text):
        payload = text.encode("utf-16-le", "surrogatepass") + b"\0\0"
        self._sock.sendall(struct.pack("<I", len(payload)) + payload)

    def send(self, message):
        self.send_text(json.dumps(message))

    def send_raw(self, data):
        self._sock.sendall(data)

    def receive(self):
        (length,) = struct.unpack("<I", self._read(4))
        payload = self._read(length)
        self.assertion(payload.endswith(b"\0\0"), "payload without its zero unit")
        return json.loads(payload[:-2].decode("utf-16-le"))

    def _read(self, count):
        data = b""
        while len(data) < count:
            chunk = self._sock.recv(count - len(data))
            if not chunk:
                raise EOFError("the client closed the connection")
            data += chunk
        return data

    def at_end(self):
        """True when the client has closed the connection and sent nothing more."""
        return self._sock.recv(1) == b""

    @staticmethod
    def assertion(condition, text):
        if not condition:
            raise AssertionError(text)

    def close(self):
        if self._sock is not None:
            self._sock.close()
        self._listener.close()


class PeerTest(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.peer = Peer(directory.name)
        self.addCleanup(self.peer.close)
        self.connect()

    def connect(self, **options):
        """Makes self.client, with options, the client of self.peer."""
        self.client = quillrpc.Client(self.peer.spec, **options)
        self.addCleanup(self.client.close)
        self.peer.accept()

    def call_in_background(self, method, *params, **options):
        """Starts client.call on a thread; returns the request as the peer read it and a
        function that gives the call's result or raises its error."""
        outcome = {}

        def run():
            try:
                outcome["result"] = self.client.call(method, *params, **options)
            except Exception as error:
                outcome["error"] = error

        thread = threading.Thread(target=run)
        thread.start()
        request = self.peer.receive()

        def finish():
            thread.join(WAIT_SECONDS)
            self.assertFalse(thread.is_alive(), "the call did not end")
            if "error" in outcome:
                raise outcome["error"]
            return outcome["result"]

        return request, finish

    def test_messages_that_match_no_call_are_dropped(self):
        request, finish = self.call_in_background("add", 2, 3)
        self.assertEqual(request, {"id": request["id"], "method": "add", "params": [2, 3]})
        call_id = request["id"]
        self.peer.send_text("not JSON")
        self.peer.send_text("[1]")
        self.peer.send_raw(struct.pack("<I", 0))  # an empty payload
        for message in [
            {"id": str(call_id), "result": "an id of the wrong kind"},
            {"id": call_id + 1, "result": "no such call"},
            {"xid": call_id, "result": "not an exchange"},
            {"method": "tick", "params": [1], "push": True},  # no callback for it
            {"method": "tick", "params": 1, "push": True},
            {"result": "neither id nor xid nor push"},
        ]:
            self.peer.send(message)
        self.peer.send({"id": call_id, "result": 5, "extra": "ignored", "push": True})
        self.assertEqual(finish(), 5)
        self.peer.send({"id": call_id, "result": "answered twice: dropped"})
        request, finish = self.call_in_background("add", 1, 1)
        self.peer.send({"id": request["id"], "result": 2})
        self.assertEqual(finish(), 2)

    def test_error_objects(self):
        cases = [
            ({}, 0, "", None),
            ({"error": {"code": (1 << 32) + 5, "message": "low 32 bits"}}, 5, "low 32 bits", None),
            ({"error": {"code": (1 << 32) - 1, "message": "x"}}, -1, "x", None),
            # as on the wire: the request text {"id":14}, escaped three times over
            ('{"error":{"code":-10002,"message":"say \\\\\\"hi\\\\\\"",'
             '"originalRequest":"{\\\\\\\\\\\\\\"id\\\\\\\\\\\\\\":14}"},"id":ID}',
             -10002, 'say "hi"', '{"id":14}'),
        ]
        for answer, code, message, original in cases:
            with self.subTest(answer=answer):
                request, finish = self.call_in_background("m")
                if isinstance(answer, str):
                    self.peer.send_text(answer.replace("ID", str(request["id"])))
                else:
                    self.peer.send(dict(answer, id=request["id"]))
                with self.assertRaises(quillrpc.RemoteError) as raised:
                    finish()
                self.assertEqual(
                    (raised.exception.code, raised.exception.message,
                     raised.exception.original_request), (code, message, original))

    def test_closing_an_exchange_cancels_it_unless_the_server_ended_it(self):
        def by_close(exchange):
            self.assertEqual(next(exchange), "80%")
            exchange.close()

        def by_a_with_block(exchange):
            with exchange:
                self.assertEqual(next(exchange), "80%")

        def by_collection(exchange):
            self.assertEqual(next(exchange), "80%")

        for leave in (by_close, by_a_with_block, by_collection):
            with self.subTest(leave.__name__):
                exchange = self.client.exchange("watch", "disk")
                xid = exchange.xid
                self.assertEqual(self.peer.receive(),
                                 {"xid": xid, "method": "watch", "params": ["disk"]})
                self.peer.send({"xid": xid, "result": "80%"})
                leave(exchange)
                del exchange
                self.assertEqual(self.peer.receive(),
                                 {"method": "rpc.cancel", "params": [{"xid": xid}]})

        exchange = self.client.exchange("count", 1)
        xid = self.peer.receive()["xid"]
        self.peer.send({"xid": xid, "error": {"code": -10007, "message": "Exchange ended"}})
        self.assertEqual(list(exchange), [])
        exchange.close()
        self.client.notify("after")
        self.assertEqual(self.peer.receive(), {"method": "after", "params": []})

    def test_timeouts_are_sent_and_end_silent_calls(self):
        with self.subTest("call"):
            request, finish = self.call_in_background("sleep", timeout=0.25)
            self.assertTrue(0 < request["rpc.timeout"] <= 250, request)
            with self.assertRaises(quillrpc.TimeoutError):
                finish()
            self.peer.send({"id": request["id"], "result": "late: dropped"})
        with self.subTest("exchange"):
            exchange = self.client.exchange("watch", timeout=0.25)
            request = self.peer.receive()
            self.assertTrue(0 < request["rpc.timeout"] <= 250, request)
            self.peer.send({"xid": exchange.xid, "result": 1})
            with self.assertRaises(quillrpc.TimeoutError):
                list(exchange)
            self.assertEqual(list(exchange), [])
        self.client.notify("after")
        self.assertEqual(self.peer.receive(), {"method": "after", "params": []})

    def test_connection_loss_ends_everything_pending(self):
        exchange = self.client.exchange("watch")
        self.peer.receive()
        request, finish = self.call_in_background("sleep")
        self.peer.close()
        with self.assertRaises(quillrpc.ConnectionClosedError) as raised:
            finish()
        self.assertEqual(raised.exception.code, quillrpc.CONNECTION_TERMINATED)
        with self.assertRaises(quillrpc.ConnectionClosedError):
            next(exchange)
        with self.assertRaises(quillrpc.ConnectionClosedError):
            self.client.call("echo", 1)

    def test_frame_over_the_limit_closes_the_connection(self):
        self.connect(max_message_bytes=128)
        with self.assertRaises(ValueError):
            self.client.call("echo", "x" * 64)
        request, finish = self.call_in_background("echo", 1)
        with self.assertLogs("quillrpc", "WARNING"):
            self.peer.send_raw(struct.pack("<I", 129))
            with self.assertRaises(quillrpc.ConnectionClosedError):
                finish()
        self.assertTrue(self.peer.at_end())

    def test_close_sends_what_was_queued_first(self):
        for n in range(1000):  # more than the socket holds: close waits for the peer to read
            self.client.notify("note", n, "x" * 1000)
        closing = threading.Thread(target=self.client.close)
        closing.start()
        self.assertEqual([self.peer.receive()["params"][0] for _ in range(1000)],
                         list(range(1000)))
        self.assertTrue(self.peer.at_end())
        closing.join(WAIT_SECONDS)

    def test_push_callbacks_may_notify_but_not_wait(self):
        seen = []

        def on_tick(n):
            self.client.notify("tock", n)
            try:
                self.client.call("echo", n)
            except RuntimeError as error:
                seen.append(str(error))

        self.client.on_push("tick", on_tick)
        self.peer.send({"method": "tick", "params": [7], "push": True})
        self.assertEqual(self.peer.receive(), {"method": "tock", "params": [7]})
        self.client.notify("after")
        self.assertEqual(self.peer.receive(), {"method": "after", "params": []})
        self.assertEqual(len(seen), 1)


if __name__ == "__main__":
    unittest.main()
