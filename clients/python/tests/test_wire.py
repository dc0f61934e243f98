"""The JSON text and the frames the client writes and reads, byte for byte."""

import unittest

from quillrpc import _framing, _json, _transport


class JSONTest(unittest.TestCase):
    def test_written_text(self):
        cases = [
            ({"id": 7, "method": "add", "params": [2, 3]},
             '{"id":7,"method":"add","params":[2,3]}'),
            ([1.0, 0.1, 1e300, -0.0], "[1.0,0.1,1e+300,-0.0]"),
            ([float("inf"), float("-inf"), float("nan")], "[1e999,-1e999,null]"),
            ([(1 << 64) - 1, -(1 << 63), True, False, None],
             "[18446744073709551615,-9223372036854775808,true,false,null]"),
            (["\"\\/\b\f\n\r\t\0\x1f", "\u00e9\U0001d11e\ud800"],
             '["\\"\\\\/\\b\\f\\n\\r\\t\\u0000\\u001f","\u00e9\U0001d11e\ud800"]'),
            ((("tuple",), {}), '[["tuple"],{}]'),
        ]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(_json.dumps(value), text)

    def test_values_the_peer_could_not_read_are_refused(self):
        for value, failure in [(1 << 64, ValueError), (-(1 << 63) - 1, ValueError),
                               ({1: "key"}, TypeError), (b"bytes", TypeError), ({1, 2}, TypeError)]:
            with self.subTest(value=value):
                with self.assertRaises(failure):
                    _json.dumps([value])

    def test_read_text(self):
        cases = [
            ('{"result":[1e999,-1e999,1.5]}', {"result": [float("inf"), float("-inf"), 1.5]}),
            ('{"a":"\ud800"}', {"a": "\ud800"}),
            (" \t{}\r\n", {}),
            ("[1]", None),
            ("", None),
            ("{" * 100000, None),
        ]
        for text, message in cases:
            with self.subTest(text=text[:20]):
                self.assertEqual(_json.loads_object(text), message)


class FramingTest(unittest.TestCase):
    def test_frame_of_the_answer_id_7(self):
        frame = _framing.encode('{"id":7,"result":5}')
        self.assertEqual(len(frame), 44)
        self.assertEqual(frame[:4], bytes([0x28, 0, 0, 0]))
        self.assertEqual(frame[4:8], b"{\0\"\0")
        self.assertEqual(frame[-2:], b"\0\0")

    def test_lone_surrogates_travel_as_units(self):
        frame = _framing.encode("\ud800\U0001d11e")
        self.assertEqual(frame[4:], b"\x00\xd8\x34\xd8\x1e\xdd\0\0")
        self.assertEqual(_framing.decode(frame[4:]), "\ud800\U0001d11e")

    def test_payload_is_read_up_to_its_first_zero_unit(self):
        cases = [
            (b"{\0}\0\0\0junk", "{}"),
            (b"{\0}\0", "{}"),  # no zero unit
            (b"{\0}\0\0", "{}"),  # an odd trailing byte
            (b"", ""),
            (b"\0\x01\0\0", "\u0100"),  # a zero byte that is no zero unit
        ]
        for payload, text in cases:
            with self.subTest(payload=payload):
                self.assertEqual(_framing.decode(payload), text)

    def test_reader_cuts_the_stream_into_payloads(self):
        stream = b"".join(_framing.encode(text) for text in ("{}", "", '{"a":1}'))
        reader = _framing.FrameReader()
        payloads = []
        for index in range(len(stream)):  # one byte at a time
            payloads += reader.feed(stream[index:index + 1])
        self.assertEqual([_framing.decode(payload) for payload in payloads], ["{}", "", '{"a":1}'])
        self.assertEqual(reader.feed(b"\0\0\0\0"), [b""])  # an empty payload

    def test_limits(self):
        self.assertEqual(len(_framing.encode("x" * 31, max_message_bytes=64)), 68)
        with self.assertRaises(ValueError):
            _framing.encode("x" * 32, max_message_bytes=64)
        reader = _framing.FrameReader(max_message_bytes=64)
        self.assertEqual(reader.feed(b"\x40\0\0\0"), [])
        with self.assertRaises(_framing.FrameTooLarge):
            _framing.FrameReader(max_message_bytes=64).feed(b"\x41\0\0\0")


class SpecTest(unittest.TestCase):
    def test_host_and_port(self):
        cases = [("localhost:4000", ("localhost", 4000)), ("127.0.0.1:0", ("127.0.0.1", 0)),
                 ("[::1]:65535", ("::1", 65535)), ("[fe80::1%lo]:7", ("fe80::1%lo", 7))]
        for address, host_port in cases:
            with self.subTest(address=address):
                self.assertEqual(_transport.split_host_port(address), host_port)
        for address in ("localhost", ":4000", "localhost:", "[::1]4000", "[::1", "h:65536",
                        "h:-1", "h:x"):
            with self.subTest(address=address):
                with self.assertRaises(ValueError):
                    _transport.split_host_port(address)

    def test_unknown_transports_are_refused(self):
        for spec in ("memory:quillrpc", "udp:localhost:1", "/tmp/socket"):
            with self.subTest(spec=spec):
                with self.assertRaises(ValueError):
                    _transport.connect(spec, timeout=1)


if __name__ == "__main__":
    unittest.main()
