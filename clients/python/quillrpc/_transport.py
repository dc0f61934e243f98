"""Opening the stream socket that a spec names: unix:PATH, tcp:HOST:PORT or tls:HOST:PORT."""

import socket
import ssl


def tls_context(ca_file=None, cert_file=None, key_file=None):
    """A client context that verifies the server against ca_file (default: the system's store),
    with TLS 1.2 at least, presenting cert_file (and key_file) when given."""
    context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=ca_file)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    if cert_file is not None:
        context.load_cert_chain(cert_file, key_file)
    elif key_file is not None:
        raise ValueError("key_file needs cert_file")
    return context


def split_host_port(address):
    """(host, port) of "HOST:PORT" or "[IPv6]:PORT". Raises ValueError."""
    if address.startswith("["):
        host, bracket, rest = address[1:].partition("]")
        if not bracket or not rest.startswith(":"):
            raise ValueError("expected [ADDRESS]:PORT, got {!r}".format(address))
        port = rest[1:]
    else:
        host, _, port = address.rpartition(":")
    if not host or not port.isdigit() or int(port) > 65535:
        raise ValueError("expected HOST:PORT with PORT 0 to 65535, got {!r}".format(address))
    return host, int(port)


def connect(spec, timeout, context=None, server_name=None):
    """A connected, blocking socket for spec; for tls: with its handshake done.

    timeout bounds the connection and the handshake (None: no bound). context is the TLS
    context for tls: (default: tls_context()); server_name the name the server's certificate
    must carry (default: the spec's host).
    """
    kind, colon, address = spec.partition(":")
    if not colon:
        raise ValueError(
            "expected unix:PATH, tcp:HOST:PORT or tls:HOST:PORT, got {!r}".format(spec))
    if kind == "unix":
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.settimeout(timeout)
            sock.connect(address)
        except BaseException:
            sock.close()
            raise
        return sock
    if kind not in ("tcp", "tls"):
        raise ValueError("unsupported transport {!r} (unix:, tcp: or tls:)".format(kind))
    host, port = split_host_port(address)
    sock = socket.create_connection((host, port), timeout)
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if kind == "tls":
            context = context or tls_context()
            sock = context.wrap_socket(sock, server_hostname=server_name or host)
    except BaseException:
        sock.close()
        raise
    return sock
