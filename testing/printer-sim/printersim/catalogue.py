"""The table of printer methods: parameter types for checking requests, and the default reply of each
wire name.

The methods themselves (wire names, parameters, result kinds, minimum versions) come from the
printer library's own catalogue table, ``tressolin/catalogue/methods.json``, so the simulator and the
library cannot drift apart; ``methods.json`` beside the simulator adds only the default replies and
the two requests outside the catalogue ("put_raw", "auth_packet"). Further tables of either shape
(``--replies``) replace or add rows."""

import json
import os

_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_DEFAULT_TABLE = os.path.join(_HERE, "methods.json")
# PRINTER_SIM_CATALOGUE names another copy, for a simulator run outside the source tree.
_CATALOGUE_TABLE = os.environ.get("PRINTER_SIM_CATALOGUE") or os.path.join(
    os.path.dirname(os.path.dirname(_HERE)), "tressolin", "catalogue", "methods.json")

# The catalogue's parameter kinds, in the simulator's spelling.
_CATALOGUE_KINDS = {"string": "string", "int": "int", "unsigned": "uint", "double": "double",
                    "bool": "bool", "json": "json"}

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
        """Adds the rows of a table file; later rows replace earlier ones of the same wire name.
        Without a path: the library's catalogue, then the simulator's replies and extra requests.

        A table is the catalogue's own ({"methods": [{"wire", "parameters", "result", "since", ...}]}),
        {"methods": {wire name: row}} (an "extra" member holds rows of the same shape), or a list of
        rows that carry their wire name under "wire_name". A row holding only "reply" (and
        "raw_length") changes the reply of a method already known."""
        if path is None:
            self.load(_CATALOGUE_TABLE)
            path = _DEFAULT_TABLE
        with open(path, "rb") as f:
            self.add_table(json.load(f))
        return self

    def add_table(self, table):
        if isinstance(table, dict) and isinstance(table.get("methods"), list):
            rows = {row["wire"]: _from_catalogue(row) for row in table["methods"]}
        elif isinstance(table, list):
            rows = {row["wire_name"]: row for row in table}
        else:
            rows = dict(table.get("methods", {}))
            rows.update(table.get("extra", {}))
        for name, row in rows.items():
            if not isinstance(row, dict):
                raise ValueError("%s: a row must be an object" % name)
            known = self.methods.get(name)
            if known is not None and not set(row) - {"reply", "raw_length", "wire_name"}:
                if "reply" in row:
                    known.reply = row["reply"]
                if "raw_length" in row:
                    known.raw_length = row["raw_length"]
                continue
            self.methods[name] = Method(name, row)

    def get(self, name):
        return self.methods.get(name)

    @staticmethod
    def catalogue_table_path():
        return _CATALOGUE_TABLE

    @staticmethod
    def default_table_path():
        return _DEFAULT_TABLE


def _from_catalogue(row):
    """A row of the library's catalogue table in the simulator's own shape."""
    params = {}
    for parameter in row.get("parameters", []):
        params[parameter["key"]] = _CATALOGUE_KINDS[parameter["kind"]] + ("?" if parameter["optional"] else "")
    return {"params": params, "result": row["result"], "min_version": row["since"]}
