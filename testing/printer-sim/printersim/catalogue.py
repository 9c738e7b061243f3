"""The table of printer methods: parameter types for checking requests, and the default reply of each
wire name. Loaded from JSON (``methods.json`` beside the simulator, or any table of the same shape)."""

import json
import os

_DEFAULT_TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "methods.json")

# The default result of a method whose table row gives no "reply", by its result kind.
_KIND_DEFAULTS = {
    "nothing": None,
    "json": {},
    "bool": True,
    "int": 0,
    "double": 0.0,
    "string": "",
}

_INT32 = (-(2 ** 31), 2 ** 31 - 1)
_UINT32 = (0, 2 ** 32 - 1)


def _type_ok(kind, value):
    if kind == "json":
        return True
    if kind == "string":
        return isinstance(value, str)
    if kind == "bool":
        return isinstance(value, bool)
    if kind in ("int", "uint"):
        if isinstance(value, bool) or not isinstance(value, int):
            return False
        lo, hi = _INT32 if kind == "int" else _UINT32
        return lo <= value <= hi
    if kind == "double":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    raise ValueError("unknown parameter type %r" % kind)


class Method:
    def __init__(self, name, row):
        self.name = name
        self.params = {}
        for key, spec in (row.get("params") or {}).items():
            optional = spec.endswith("?")
            kind = spec[:-1] if optional else spec
            if kind not in ("json", "string", "bool", "int", "uint", "double"):
                raise ValueError("%s: unknown parameter type %r" % (name, spec))
            self.params[key] = (kind, optional)
        self.result_kind = row.get("result", "json")
        if self.result_kind not in _KIND_DEFAULTS:
            raise ValueError("%s: unknown result kind %r" % (name, self.result_kind))
        self.min_version = row.get("min_version")
        self.raw_length = row.get("raw_length")
        self.reply = row["reply"] if "reply" in row else _KIND_DEFAULTS[self.result_kind]

    def check_params(self, params):
        """Returns None when the params fit the row, else a text saying what is wrong."""
        if not isinstance(params, dict):
            return "params must be an object"
        for key, value in params.items():
            if key not in self.params:
                return "unexpected parameter %r" % key
            kind, _ = self.params[key]
            if not _type_ok(kind, value):
                return "parameter %r must be %s" % (key, kind)
        for key, (kind, optional) in self.params.items():
            if not optional and key not in params:
                return "missing parameter %r" % key
        return None


class Catalogue:
    def __init__(self):
        self.methods = {}

    def load(self, path=None):
        """Adds the rows of a table file; later rows replace earlier ones of the same wire name. A
        table is {"methods": {wire name: row}} (an "extra" member holds rows of the same shape), or a
        list of rows that carry their wire name under "wire_name"."""
        with open(path or _DEFAULT_TABLE, "rb") as f:
            self.add_table(json.load(f))
        return self

    def add_table(self, table):
        if isinstance(table, list):
            rows = {row["wire_name"]: row for row in table}
        else:
            rows = dict(table.get("methods", {}))
            rows.update(table.get("extra", {}))
        for name, row in rows.items():
            if not isinstance(row, dict):
                raise ValueError("%s: a row must be an object" % name)
            self.methods[name] = Method(name, row)

    def get(self, name):
        return self.methods.get(name)

    @staticmethod
    def default_table_path():
        return _DEFAULT_TABLE
