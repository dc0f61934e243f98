"""JSON text as the peers write it: compact, infinities as 1e999, NaN as null, 64-bit integers."""

import json
import math

_SMALLEST_INTEGER = -(1 << 63)
_LARGEST_INTEGER = (1 << 64) - 1
_string = json.encoder.encode_basestring  # escapes '"', '\' and controls; keeps the rest as is


def dumps(value):
    """The compact text of value: None, bool, int, float, str, list, tuple or dict (str keys).

    Raises TypeError for another type and ValueError for an integer beyond both 64-bit ranges,
    which the peer could not read.
    """
    parts = []
    _write(value, parts)
    return "".join(parts)


def _write(value, out):
    if value is None:
        out.append("null")
    elif value is True:
        out.append("true")
    elif value is False:
        out.append("false")
    elif isinstance(value, str):
        out.append(_string(value))
    elif isinstance(value, int):
        if not _SMALLEST_INTEGER <= value <= _LARGEST_INTEGER:
            raise ValueError("integer {} is outside the 64-bit ranges".format(value))
        out.append(int.__repr__(value))
    elif isinstance(value, float):
        if math.isnan(value):
            out.append("null")
        elif math.isinf(value):
            out.append("1e999" if value > 0 else "-1e999")
        else:
            out.append(float.__repr__(value))
    elif isinstance(value, dict):
        out.append("{")
        for index, (key, member) in enumerate(value.items()):
            if not isinstance(key, str):
                raise TypeError("object keys must be str, not {}".format(type(key).__name__))
            if index:
                out.append(",")
            out.append(_string(key))
            out.append(":")
            _write(member, out)
        out.append("}")
    elif isinstance(value, (list, tuple)):
        out.append("[")
        for index, element in enumerate(value):
            if index:
                out.append(",")
            _write(element, out)
        out.append("]")
    else:
        raise TypeError("{} is not a JSON value".format(type(value).__name__))


def loads_object(text):
    """The dict that text holds, or None when it is no JSON object."""
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):
        return None
    return value if isinstance(value, dict) else None
