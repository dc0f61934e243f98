"""The synchronous client: calls, notifications, exchanges and pushes over one connection."""

import itertools
import logging
import queue
import re
import threading
import time

from . import _framing, _json, _transport
from ._connection import Connection
from .errors import EXCHANGE_ENDED, ConnectionClosedError, RemoteError, TimeoutError

_log = logging.getLogger("quillrpc")
_EXTRA_ESCAPE = re.compile(r"\\(.)", re.DOTALL)


class Client:
    """A connection to a server, for any number of threads.

    spec is "unix:PATH", "tcp:HOST:PORT" or "tls:HOST:PORT" (an IPv6 address in brackets).
    For tls: the server's certificate is verified against ca_file (default: the system's
    store) and server_name (default: the spec's HOST); cert_file and key_file present a
    client certificate; ssl_context replaces all three. connect_timeout bounds the connection
    and the TLS handshake, in seconds. max_message_bytes (by default the server's default
    limit) bounds the payloads both ways: a longer message to send raises ValueError, a longer
    frame received closes the connection.

    Every method may be called from any thread. Push callbacks run on the client's I/O
    thread, in the order the messages arrive; there they may notify and close, but not wait
    for an answer (call, or iterating an exchange, raises RuntimeError).
    """

    def __init__(self, spec, *, connect_timeout=10.0, ca_file=None, cert_file=None,
                 key_file=None, server_name=None, ssl_context=None,
                 max_message_bytes=_framing.DEFAULT_MAX_MESSAGE_BYTES):
        if spec.startswith("tls:") and ssl_context is None:
            ssl_context = _transport.tls_context(ca_file, cert_file, key_file)
        sock = _transport.connect(spec, connect_timeout, ssl_context, server_name)
        self._max_message_bytes = max_message_bytes
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        self._calls = {}  # id -> _Call
        self._exchanges = {}  # xid -> the queue of its Exchange
        self._push_callbacks = {}
        self._closed = False
        self._connection = Connection(sock, self._on_text, self._on_closed, max_message_bytes)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def close(self, flush_timeout=5.0):
        """Sends what is queued (waiting at most flush_timeout seconds), then closes. Pending
        calls and exchanges end with ConnectionClosedError."""
        self._connection.close(flush_timeout)

    def call(self, method, *params, timeout=None):
        """Sends a request and returns its result, or raises RemoteError for its error answer.

        timeout, in seconds, is the call's deadline, which the server is told too: when it
        passes, TimeoutError is raised (nothing more is sent). Interrupted while it waits (by
        KeyboardInterrupt, say), the call is cancelled on the server.
        """
        self._check_may_wait("call")
        call = _Call()
        call_id = self._start("id", self._calls, call, method, params, timeout)
        try:
            answered = call.done.wait(timeout)
        except BaseException:
            self._abandon("id", self._calls, call_id, cancel=True)
            raise
        if not answered and self._abandon("id", self._calls, call_id, cancel=False):
            raise TimeoutError()
        call.done.wait()  # the answer came just in time
        return call.outcome()

    def notify(self, method, *params):
        """Sends a notification, which is never answered."""
        self._send({"method": method, "params": list(params)})

    def exchange(self, method, *params, timeout=None):
        """Sends an exchange request; returns the Exchange that iterates over its answers.

        timeout, in seconds, is the deadline of the whole exchange, which the server is told
        too: when it passes, the iteration raises TimeoutError.
        """
        answers = queue.SimpleQueue()
        xid = self._start("xid", self._exchanges, answers, method, params, timeout)
        deadline = None if timeout is None else time.monotonic() + timeout
        return Exchange(self, xid, answers, deadline)

    def on_push(self, name, callback):
        """Calls callback(*params) on the I/O thread for each push named name; None removes it."""
        with self._lock:
            if callback is None:
                self._push_callbacks.pop(name, None)
            else:
                self._push_callbacks[name] = callback

    def _check_may_wait(self, what):
        if self._connection.in_io_thread():
            raise RuntimeError(
                "{} would wait on the I/O thread that delivers its answer".format(what))

    def _start(self, key, table, entry, method, params, timeout):
        with self._lock:
            call_id = next(self._ids)
        message = {key: call_id, "method": method, "params": list(params)}
        if timeout is not None:
            message["rpc.timeout"] = max(0, int(timeout * 1000))
        frame = _framing.encode(_json.dumps(message), self._max_message_bytes)
        with self._lock:
            if self._closed:
                raise ConnectionClosedError()
            table[call_id] = entry
        try:
            self._connection.send(frame)
        except ConnectionClosedError:
            self._abandon(key, table, call_id, cancel=False)
            raise
        return call_id

    def _abandon(self, key, table, call_id, cancel):
        """Ends a call locally; with cancel, tells the server. True when it was still pending."""
        with self._lock:
            pending = table.pop(call_id, None) is not None
        if pending and cancel:
            try:
                self._send({"method": "rpc.cancel", "params": [{key: call_id}]})
            except ConnectionClosedError:
                pass
        return pending

    def _send(self, message):
        self._connection.send(_framing.encode(_json.dumps(message), self._max_message_bytes))

    def _on_text(self, text):
        message = _json.loads_object(text)
        if message is None:
            return
        if "id" in message:
            self._on_answer(message, message["id"])
        elif "xid" in message:
            self._on_exchange_answer(message, message["xid"])
        elif "push" in message:
            self._on_push(message)

    def _on_answer(self, message, call_id):
        call_id = _signed_64(call_id)
        with self._lock:
            call = self._calls.pop(call_id, None)
        if call is not None:
            if "result" in message:
                call.finish(message["result"], None)
            else:
                call.finish(None, _error(message))

    def _on_exchange_answer(self, message, xid):
        xid = _signed_64(xid)
        error = None if "result" in message else _error(message)
        with self._lock:
            if error is not None and error.code == EXCHANGE_ENDED:
                answers = self._exchanges.pop(xid, None)
            else:
                answers = self._exchanges.get(xid)
        if answers is None:
            return
        if error is None:
            answers.put((_RESULT, message["result"]))
        elif error.code == EXCHANGE_ENDED:
            answers.put((_END, None))
        else:
            answers.put((_ERROR, error))

    def _on_push(self, message):
        name = message.get("method", "")
        params = message.get("params")
        if not isinstance(name, str) or not isinstance(params, list):
            return
        with self._lock:
            callback = self._push_callbacks.get(name)
        if callback is None:
            return
        try:
            callback(*params)
        except Exception:
            _log.exception("quillrpc: push callback for %r raised", name)

    def _on_closed(self):
        with self._lock:
            self._closed = True
            calls, self._calls = self._calls, {}
            exchanges, self._exchanges = self._exchanges, {}
        for call in calls.values():
            call.finish(None, ConnectionClosedError())
        for answers in exchanges.values():
            answers.put((_CLOSED, ConnectionClosedError()))


class Exchange:
    """The answers of one exchange, as an iterator; made by Client.exchange.

    Iteration yields each result, raises RemoteError for an error answer (the exchange stays
    open), and stops when the server ends the exchange. close() (also on leaving a with block,
    and when the exchange is collected) completes an exchange that the server has not ended,
    which tells the server with a cancellation. One thread at a time may iterate.
    """

    def __init__(self, client, xid, answers, deadline):
        self._client = client
        self._xid = xid
        self._answers = answers
        self._deadline = deadline
        self._done = False

    @property
    def xid(self):
        return self._xid

    def __iter__(self):
        return self

    def __next__(self):
        if self._done:
            raise StopIteration
        self._client._check_may_wait("iterating an exchange")
        try:
            kind, value = self._next_answer()
        except BaseException:
            self.close()
            raise
        if kind is _RESULT:
            return value
        if kind is _ERROR:
            raise value
        self._done = True
        if kind is _END:
            raise StopIteration
        raise value

    def _next_answer(self):
        if self._deadline is not None:
            try:
                return self._answers.get(timeout=max(0.0, self._deadline - time.monotonic()))
            except queue.Empty:
                if self._client._abandon("xid", self._client._exchanges, self._xid, cancel=False):
                    return _TIMED_OUT, TimeoutError()
        return self._answers.get()

    def close(self):
        """Completes the exchange; does nothing once it has ended."""
        if not self._done:
            self._done = True
            self._client._abandon("xid", self._client._exchanges, self._xid, cancel=True)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


class _Call:
    def __init__(self):
        self.done = threading.Event()
        self._result = None
        self._error = None

    def finish(self, result, error):
        self._result = result
        self._error = error
        self.done.set()

    def outcome(self):
        if self._error is not None:
            raise self._error
        return self._result


_RESULT = object()
_ERROR = object()
_END = object()
_CLOSED = object()
_TIMED_OUT = object()


def _signed_64(value):
    """An id as the peers compare it: an unsigned 64-bit value read bit for bit as signed;
    None for a member that is no integer."""
    if type(value) is not int:
        return None
    return value - (1 << 64) if value >= 1 << 63 else value


def _error(answer):
    """The RemoteError of an error answer, without the server's extra escapes."""
    error = answer.get("error")
    if not isinstance(error, dict):
        return RemoteError(0, "")
    code = error.get("code", 0)
    code = ((code + (1 << 31)) & 0xFFFFFFFF) - (1 << 31) if type(code) is int else 0
    message = error.get("message", "")
    original = error.get("originalRequest")
    return RemoteError(
        code,
        _unescape(message) if isinstance(message, str) else "",
        _unescape(original).replace('\\"', '"') if isinstance(original, str) else None)


def _unescape(text):
    return _EXTRA_ESCAPE.sub(r"\1", text)
