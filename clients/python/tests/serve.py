"""Test fixtures: a `quillrpc serve` process, and certificates made with the openssl command."""

import os
import shutil
import subprocess
import threading
import unittest

WAIT_SECONDS = 30  # the longest wait for something that should happen at once


def quillrpc_path():
    """The tool named by QUILLRPC; skips the test when it is not set."""
    path = os.environ.get("QUILLRPC")
    if not path:
        raise unittest.SkipTest("QUILLRPC names no quillrpc tool to serve the tests")
    return path


class Serve:
    """`quillrpc serve --listen SPEC ARGS...`, whose stdout lines are kept for wait_for_line."""

    def __init__(self, spec, *args):
        self._process = subprocess.Popen(
            [quillrpc_path(), "serve", "--listen", spec, *args], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True, encoding="utf-8")
        self._lines = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        prefix = "quillrpc serve: listening on "
        line = self.wait_for_line(lambda line: line.startswith(prefix))
        self.spec = line[len(prefix):]  # with the port the server was given for port 0

    def _read(self):
        for line in self._process.stdout:
            with self._changed:
                self._lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._lines.append(None)  # end of output
            self._changed.notify_all()

    def wait_for_line(self, predicate):
        """The first line for which predicate holds; fails when the server stops first."""
        with self._changed:
            found = self._changed.wait_for(
                lambda: any(line is None or predicate(line) for line in self._lines),
                WAIT_SECONDS)
            line = next((line for line in self._lines if line is None or predicate(line)), None)
        if not found or line is None:
            raise AssertionError("quillrpc serve printed no such line: {}".format(self._lines))
        return line

    def stop(self):
        self._process.terminate()
        self._process.wait(WAIT_SECONDS)
        self._reader.join(WAIT_SECONDS)
        self._process.stdout.close()


def make_certificates(directory):
    """Writes ca.pem, a server certificate for localhost and 127.0.0.1 (server.pem, server.key)
    and a client certificate (client.pem, client.key), all signed by ca.key, plus other-ca.pem,
    which signed none of them. Skips the test when there is no openssl command."""
    openssl = shutil.which("openssl")
    if openssl is None:
        raise unittest.SkipTest("no openssl command to make certificates with")

    def run(*args):
        subprocess.run([openssl, *args], cwd=directory, check=True, capture_output=True)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    # The extensions that strict verification (Python 3.13's default) asks of each certificate.
    for ca in ("ca", "other-ca"):
        run("req", "-x509", *key, "-days", "2", "-subj", "/CN=" + ca, "-keyout", ca + ".key",
            "-out", ca + ".pem", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    extensions = {"server": "subjectAltName=DNS:localhost,IP:127.0.0.1",
                  "client": "extendedKeyUsage=clientAuth"}
    for name, extension in extensions.items():
        with open(os.path.join(directory, name + ".ext"), "w") as file:
            file.write(extension + "\nauthorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n")
        run("req", *key, "-subj", "/CN=" + name, "-keyout", name + ".key", "-out", name + ".csr")
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem")
    return {name: os.path.join(directory, name) for name in
            ("ca.pem", "other-ca.pem", "server.pem", "server.key", "client.pem", "client.key")}
