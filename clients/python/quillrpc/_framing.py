"""Frames on a stream socket: a 4-byte little-endian length, then UTF-16LE text and a zero unit."""

import struct

_HEADER = struct.Struct("<I")
DEFAULT_MAX_MESSAGE_BYTES = 64 * 1024 * 1024


class FrameTooLarge(Exception):
    """A frame's header announced more bytes than the reader accepts."""


def encode(text, max_message_bytes=DEFAULT_MAX_MESSAGE_BYTES):
    """The frame that carries text. Raises ValueError when its payload exceeds the limit."""
    payload = text.encode("utf-16-le", "surrogatepass") + b"\0\0"
    if len(payload) > max_message_bytes:
        raise ValueError(
            "message of {} bytes exceeds the limit of {}".format(len(payload), max_message_bytes))
    return _HEADER.pack(len(payload)) + payload


def decode(payload):
    """The text of a payload: its UTF-16LE units up to the first zero unit (an odd last byte is
    dropped)."""
    text = payload[:len(payload) & ~1].decode("utf-16-le", "surrogatepass")
    return text.split("\0", 1)[0]


class FrameReader:
    """Cuts a byte stream into payloads. Not thread-safe: one reader per connection."""

    def __init__(self, max_message_bytes=DEFAULT_MAX_MESSAGE_BYTES):
        self._max = max_message_bytes
        self._buffer = bytearray()

    def feed(self, data):
        """Adds data; returns the payloads completed by it. Raises FrameTooLarge."""
        self._buffer += data
        payloads = []
        offset = 0
        while len(self._buffer) - offset >= _HEADER.size:
            (length,) = _HEADER.unpack_from(self._buffer, offset)
            if length > self._max:
                raise FrameTooLarge("frame of {} bytes exceeds the limit of {}".format(
                    length, self._max))
            end = offset + _HEADER.size + length
            if len(self._buffer) < end:
                break
            payloads.append(bytes(self._buffer[offset + _HEADER.size:end]))
            offset = end
        del self._buffer[:offset]
        return payloads
