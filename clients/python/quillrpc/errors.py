"""The error codes of the library and the exceptions that carry them."""

import builtins

HANDLER_FAILED = -10000
"""The server's handler raised, or its result could not be written."""
CONNECTION_TERMINATED = -10001
"""Local: the connection ended, or the client was closed, while the call was pending."""
UNKNOWN_REQUEST = -10002
"""No handler for the method, or one that does not serve this kind of call."""
WRONG_PARAMETER_COUNT = -10003
"""The params array has another length than the handler takes."""
INVALID_PARAMS = -10004
"""The params do not convert to the types a typed handler takes."""
DEADLINE_EXCEEDED = -10005
"""Local: the call's timeout passed before it ended."""
REQUEST_CANCELLED = -10006
"""Local: the caller cancelled the call."""
EXCHANGE_ENDED = -10007
"""The server ended the exchange (the end marker)."""
SERVER_BUSY = -10008
"""The session had as many calls in progress as the server allows; the handler was not called."""


class RemoteError(Exception):
    """A call that ended with an error: an error answer, or one of the local codes above.

    `code` is a signed 32-bit integer, `message` the error text and `original_request` the text
    of the failed request when the server sent it back (else None), both with the server's
    extra escaping removed.
    """

    def __init__(self, code, message, original_request=None):
        super().__init__(code, message)
        self.code = code
        self.message = message
        self.original_request = original_request

    def __str__(self):
        return "error {}: {}".format(self.code, self.message)


class TimeoutError(RemoteError, builtins.TimeoutError):
    """The call's timeout passed before it ended (code DEADLINE_EXCEEDED)."""

    def __init__(self):
        super().__init__(DEADLINE_EXCEEDED, "RPC deadline exceeded")


class ConnectionClosedError(RemoteError, builtins.ConnectionError):
    """The connection ended, or the client was closed (code CONNECTION_TERMINATED)."""

    def __init__(self):
        super().__init__(CONNECTION_TERMINATED, "RPC connection terminated")
