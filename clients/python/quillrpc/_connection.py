"""One connection and the thread that does all its I/O.

The I/O thread alone reads and writes the socket (an ssl socket must not be used by two threads
at once): senders queue frames and wake it through a socket pair. It hands each received text
to on_text and, once the connection has ended for any reason, calls on_closed once.
"""

import collections
import logging
import selectors
import socket
import ssl
import threading
import time

from . import _framing
from .errors import ConnectionClosedError

_log = logging.getLogger("quillrpc")
_WOULD_BLOCK = (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError)
_READ_BYTES = 256 * 1024
_WRITE_BYTES = 256 * 1024


class Connection:
    def __init__(self, sock, on_text, on_closed, max_message_bytes):
        self._sock = sock
        self._on_text = on_text
        self._on_closed = on_closed
        self._reader = _framing.FrameReader(max_message_bytes)
        self._wake_receiver, self._wake_sender = socket.socketpair()
        self._lock = threading.Lock()
        self._queued = collections.deque()  # frames not yet taken by the I/O thread
        self._open = True  # False once sends are refused
        self._flush_deadline = None  # set by close(): monotonic time to give up flushing
        sock.setblocking(False)
        self._wake_receiver.setblocking(False)
        self._wake_sender.setblocking(False)
        self._thread = threading.Thread(target=self._run, name="quillrpc-io", daemon=True)
        self._thread.start()

    def in_io_thread(self):
        return threading.current_thread() is self._thread

    def send(self, frame):
        """Queues frame. Raises ConnectionClosedError once the connection is closing or closed."""
        with self._lock:
            if not self._open or self._flush_deadline is not None:
                raise ConnectionClosedError()
            self._queued.append(frame)
        self._wake()

    def close(self, flush_timeout):
        """Ends the connection after writing what was queued, for at most flush_timeout
        seconds; waits for the I/O thread unless called on it."""
        with self._lock:
            if self._flush_deadline is None:
                self._flush_deadline = time.monotonic() + flush_timeout
        self._wake()
        if not self.in_io_thread():
            self._thread.join()

    def _wake(self):
        try:
            self._wake_sender.send(b"\0")
        except OSError:  # full (a wake is pending anyway) or already closed
            pass

    def _run(self):
        try:
            self._serve()
        except _framing.FrameTooLarge as error:
            _log.warning("quillrpc: connection closed: %s", error)
        except OSError as error:
            _log.debug("quillrpc: connection ended: %s", error)
        except Exception:
            _log.exception("quillrpc: connection failed")
        finally:
            with self._lock:
                self._open = False
                self._queued.clear()
            try:
                socket.socket.shutdown(self._sock, socket.SHUT_RDWR)
            except OSError:
                pass
            self._sock.close()
            self._wake_receiver.close()
            self._wake_sender.close()
            self._on_closed()

    def _serve(self):
        selector = selectors.DefaultSelector()
        selector.register(self._wake_receiver, selectors.EVENT_READ)
        selector.register(self._sock, selectors.EVENT_READ)
        outgoing = bytearray()
        chunk = None  # being written: an ssl write must be retried with the same bytes
        while True:
            with self._lock:
                while self._queued:
                    outgoing += self._queued.popleft()
                flush_deadline = self._flush_deadline
            writing = chunk is not None or bool(outgoing)
            timeout = None
            if flush_deadline is not None:
                timeout = flush_deadline - time.monotonic()
                if not writing or timeout <= 0:
                    return
            events = selectors.EVENT_READ | (selectors.EVENT_WRITE if writing else 0)
            selector.modify(self._sock, events)
            for key, mask in selector.select(timeout):
                if key.fileobj is self._wake_receiver:
                    self._drain_wakes()
                    continue
                if mask & selectors.EVENT_READ and not self._read():
                    return
                if mask & selectors.EVENT_WRITE:
                    chunk = self._write(outgoing, chunk)

    def _drain_wakes(self):
        try:
            while self._wake_receiver.recv(4096):
                pass
        except _WOULD_BLOCK:
            pass

    def _read(self):
        """Reads all that is ready (with ssl, also what it has decrypted already); False at EOF."""
        while True:
            try:
                data = self._sock.recv(_READ_BYTES)
            except _WOULD_BLOCK:
                return True
            if not data:
                return False
            for payload in self._reader.feed(data):
                self._on_text(_framing.decode(payload))

    def _write(self, outgoing, chunk):
        """Writes until the socket would block; returns the chunk still to be written, or None."""
        while True:
            if chunk is None:
                if not outgoing:
                    return None
                chunk = bytes(outgoing[:_WRITE_BYTES])
                del outgoing[:len(chunk)]
            try:
                written = self._sock.send(chunk)
            except _WOULD_BLOCK:
                return chunk
            chunk = chunk[written:] or None
