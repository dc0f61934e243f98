"""A client for quillmarshal servers: requests, notifications, exchanges and pushes as JSON.

    with quillrpc.Client("unix:/tmp/quillrpc.sock") as client:
        client.call("add", 2, 3)  # 5
"""

from .client import Client, Exchange
from .errors import (CONNECTION_TERMINATED, DEADLINE_EXCEEDED, EXCHANGE_ENDED, HANDLER_FAILED,
                     INVALID_PARAMS, REQUEST_CANCELLED, SERVER_BUSY, UNKNOWN_REQUEST,
                     WRONG_PARAMETER_COUNT, ConnectionClosedError, RemoteError, TimeoutError)

__all__ = [
    "Client", "Exchange", "RemoteError", "TimeoutError", "ConnectionClosedError",
    "HANDLER_FAILED", "CONNECTION_TERMINATED", "UNKNOWN_REQUEST", "WRONG_PARAMETER_COUNT",
    "INVALID_PARAMS", "DEADLINE_EXCEEDED", "REQUEST_CANCELLED", "EXCHANGE_ENDED", "SERVER_BUSY",
]
