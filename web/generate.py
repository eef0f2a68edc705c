#!/usr/bin/env python3
"""Build-time generators for the web side of varnu-search.

  generate.py assets OUT.cc NAME=FILE...
      a C++ source defining web::asset(NAME), the bytes of each FILE.
  generate.py openapi DESCRIPTOR_SET HTTP_RULES OUT.cc
      a C++ source defining the OpenAPI 3 description of the JSON routes of
      every unary method of the services in the compiled descriptor set (a
      FileDescriptorSet), one path entry per method and one per http rule,
      so that the service describes exactly the methods it serves.
  generate.py rules HTTP_RULES OUT.cc
      a C++ source defining web::http_rules(), the http rules of
      HTTP_RULES (the YAML of a google.api.Service configuration).
"""

import json
import os
import sys

import yaml

from google.protobuf import descriptor_pb2

FDP = descriptor_pb2.FieldDescriptorProto


def cxx_bytes(data):
    lines = []
    for i in range(0, len(data), 24):
        lines.append(",".join(str(b) for b in data[i:i + 24]) + ",")
    return "\n".join(lines)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def assets(out, pairs):
    parts = ["// Generated at build time by web/generate.py.",
             '#include "web/page.h"', "", "namespace web {", "namespace {"]
    table = []
    for i, pair in enumerate(pairs):
        name, path = pair.split("=", 1)
        with open(path, "rb") as f:
            data = f.read()
        parts.append(f"const unsigned char kAsset{i}[] = {{\n{cxx_bytes(data)}\n0}};")
        table.append(f'    {{"{name}", {{reinterpret_cast<const char*>(kAsset{i}), {len(data)}}}}},')
    parts.append("struct Entry {\n  std::string_view name;\n  std::string_view bytes;\n};")
    parts.append("const Entry kAssets[] = {\n" + "\n".join(table) + "\n};")
    parts.append("}  // namespace\n")
    parts.append("""std::string_view asset(std::string_view name) {
  for (const Entry& entry : kAssets)
    if (entry.name == name) return entry.bytes;
  return {};
}
""")
    parts.append("}  // namespace web\n")
    write_if_changed(out, "\n".join(parts))


SCALARS = {
    FDP.TYPE_DOUBLE: {"type": "number", "format": "double"},
    FDP.TYPE_FLOAT: {"type": "number", "format": "float"},
    FDP.TYPE_INT32: {"type": "integer", "format": "int32"},
    FDP.TYPE_SINT32: {"type": "integer", "format": "int32"},
    FDP.TYPE_SFIXED32: {"type": "integer", "format": "int32"},
    FDP.TYPE_UINT32: {"type": "integer", "format": "int64", "minimum": 0},
    FDP.TYPE_FIXED32: {"type": "integer", "format": "int64", "minimum": 0},
    # 64-bit integers are strings in the JSON mapping.
    FDP.TYPE_INT64: {"type": "string", "format": "int64"},
    FDP.TYPE_SINT64: {"type": "string", "format": "int64"},
    FDP.TYPE_SFIXED64: {"type": "string", "format": "int64"},
    FDP.TYPE_UINT64: {"type": "string", "format": "uint64"},
    FDP.TYPE_FIXED64: {"type": "string", "format": "uint64"},
    FDP.TYPE_BOOL: {"type": "boolean"},
    FDP.TYPE_STRING: {"type": "string"},
    FDP.TYPE_BYTES: {"type": "string", "format": "byte"},
}


class Schema:
    def __init__(self, files):
        self.messages = {}
        self.enums = {}
        self.comments = {}
        for f in files:
            for i, m in enumerate(f.message_type):
                self._add_message(f.package, m)
            for e in f.enum_type:
                self.enums[f"{f.package}.{e.name}"] = e
        self.services = [(f.package, s) for f in files for s in f.service]

    def _add_message(self, scope, m):
        name = f"{scope}.{m.name}" if scope else m.name
        self.messages[name] = m
        for n in m.nested_type:
            self._add_message(name, n)
        for e in m.enum_type:
            self.enums[f"{name}.{e.name}"] = e

    def is_map(self, field):
        if field.type != FDP.TYPE_MESSAGE:
            return False
        m = self.messages.get(field.type_name.lstrip("."))
        return m is not None and m.options.map_entry

    def field_schema(self, field):
        if field.type == FDP.TYPE_MESSAGE:
            item = {"$ref": "#/components/schemas/" + field.type_name.lstrip(".")}
        elif field.type == FDP.TYPE_ENUM:
            e = self.enums[field.type_name.lstrip(".")]
            item = {"type": "string", "enum": [v.name for v in e.value]}
        else:
            item = dict(SCALARS[field.type])
        if field.label == FDP.LABEL_REPEATED:
            return {"type": "array", "items": item}
        return item

    def message_schema(self, m):
        props = {f.json_name: self.field_schema(f) for f in m.field}
        return {"type": "object", "properties": props, "additionalProperties": False}

    def fits_query(self, name, depth=0):
        if depth > 16:
            return False
        for f in self.messages[name].field:
            if self.is_map(f):
                return False
            if f.type == FDP.TYPE_MESSAGE and (
                    f.label == FDP.LABEL_REPEATED
                    or not self.fits_query(f.type_name.lstrip("."), depth + 1)):
                return False
        return True

    def query_parameters(self, name, prefix=""):
        params = []
        for f in self.messages[name].field:
            if f.type == FDP.TYPE_MESSAGE:
                params += self.query_parameters(f.type_name.lstrip("."),
                                                prefix + f.json_name + ".")
                continue
            schema = self.field_schema(f)
            param = {"name": prefix + f.json_name, "in": "query", "required": False,
                     "schema": schema}
            if f.label == FDP.LABEL_REPEATED:
                param["explode"] = True
            params.append(param)
        return params


def read_rules(path):
    """The http rules of a google.api.Service configuration, as (selector,
    verb, path, body) tuples; only literal paths, GET without a body and
    POST with body "*"."""
    with open(path, encoding="utf-8") as f:
        config = yaml.safe_load(f)
    if config.get("type") != "google.api.Service":
        sys.exit(f"{path}: not a google.api.Service configuration")
    rules = []
    for rule in config.get("http", {}).get("rules", []):
        unknown = set(rule) - {"selector", "get", "post", "body"}
        verbs = [v for v in ("get", "post") if v in rule]
        if unknown or len(verbs) != 1 or "selector" not in rule:
            sys.exit(f"{path}: rule {rule!r} is not served (one selector, get or post, body)")
        verb = verbs[0]
        body = rule.get("body", "")
        if (verb, body) not in (("get", ""), ("post", "*")):
            sys.exit(f"{path}: rule {rule!r}: get without a body or post with body \"*\"")
        rules.append((rule["selector"], verb, rule[verb], body))
    return rules


def rules_source(rules_path, out):
    rows = "\n".join(
        f"      {{{cxx_string(sel)}, {cxx_string(verb)}, {cxx_string(path)}, {cxx_string(body)}}},"
        for sel, verb, path, body in read_rules(rules_path))
    text = f"""// Generated at build time by web/generate.py from {os.path.basename(rules_path)}.
#include "web/page.h"

namespace web {{

std::vector<json_gateway::HttpRule> http_rules() {{
  return {{
{rows}
  }};
}}

}}  // namespace web
"""
    write_if_changed(out, text)


def openapi(descriptor_set, rules_path, out):
    rules = read_rules(rules_path)
    files = descriptor_pb2.FileDescriptorSet()
    with open(descriptor_set, "rb") as f:
        files.ParseFromString(f.read())
    schema = Schema(files.file)
    error = {"description": "The call failed: its gRPC code and message, with the "
                            "HTTP status that the code maps to.",
             "content": {"application/json": {"schema": {
                 "$ref": "#/components/schemas/Error"}}}}
    entries = []
    for package, service in schema.services:
        full = f"{package}.{service.name}" if package else service.name
        for method in service.method:
            if method.client_streaming or method.server_streaming:
                continue
            path = f"/{full}/{method.name}"
            req = method.input_type.lstrip(".")
            resp = method.output_type.lstrip(".")
            ok = {"description": "The answer.", "content": {"application/json": {
                "schema": {"$ref": "#/components/schemas/" + resp}}}}
            base = f"{service.name}.{method.name}"
            get = {
                "summary": f"{method.name} with the request as query parameters",
                "tags": [full],
                "parameters": schema.query_parameters(req) if schema.fits_query(req) else [],
                "responses": {"200": ok, "default": error},
            }
            post = {
                "summary": f"{method.name} with the request as a JSON body",
                "tags": [full],
                "requestBody": {"required": True, "content": {"application/json": {
                    "schema": {"$ref": "#/components/schemas/" + req}}}},
                "responses": {"200": ok, "default": error},
            }
            item = {}
            if schema.fits_query(req):
                item["get"] = {"operationId": base + ".get", **get}
            item["post"] = {"operationId": base, **post}
            entries.append((path, path, item))
            # The method's http rules, under their own paths.
            for selector, verb, rule_path, _ in rules:
                if selector != f"{full}.{method.name}":
                    continue
                if verb == "get" and not schema.fits_query(req):
                    sys.exit(f"{rules_path}: {selector}: the request does not fit a query")
                op = {"operationId": f"{base}.{verb}.{rule_path}",
                      **(get if verb == "get" else post)}
                entries.append((path, rule_path, {verb: op}))
    merged = {}
    for served, route, item in entries:
        if route in merged and merged[route][0] != served:
            sys.exit(f"{rules_path}: {route} is bound to two methods")
        merged.setdefault(route, (served, {}))[1].update(item)
    entries = [(served, json.dumps(route) + ":" + json.dumps(item, separators=(",", ":")))
               for route, (served, item) in merged.items()]
    schemas = {name: schema.message_schema(m) for name, m in sorted(schema.messages.items())
               if not m.options.map_entry}
    schemas["Error"] = {"type": "object", "properties": {
        "code": {"type": "integer", "description": "The gRPC status code."},
        "message": {"type": "string"}}, "required": ["code", "message"]}
    head = ('{"openapi":"3.0.3","info":{"title":"varnu-search JSON API","version":"1",'
            '"description":"The unary gRPC methods of varnu-search as JSON over HTTP/1.1: '
            'canonical proto3 JSON, routes named by the gRPC path and REST-style routes '
            'of the http rules."},"paths":{')
    tail = "}," + '"components":' + json.dumps({"schemas": schemas}, separators=(",", ":")) + "}"
    rows = "\n".join(
        f"    {{{cxx_string(p)}, {cxx_string(t)}}}," for p, t in entries)
    text = f"""// Generated at build time by web/generate.py from the descriptor set.
#include "web/page.h"

namespace web {{

std::string openapi_json(const std::vector<std::string>& served_paths) {{
  struct Entry {{
    std::string_view path;
    std::string_view json;
  }};
  static constexpr Entry kPaths[] = {{
{rows}
  }};
  std::string out({cxx_string(head)});
  bool first = true;
  for (const Entry& entry : kPaths) {{
    bool served = false;
    for (const std::string& path : served_paths)
      if (path == entry.path) served = true;
    if (!served) continue;
    if (!first) out += ',';
    first = false;
    out += entry.json;
  }}
  out += {cxx_string(tail)};
  return out;
}}

}}  // namespace web
"""
    write_if_changed(out, text)


def cxx_string(s):
    # Adjacent narrow literals of at most 2000 characters each.
    out = []
    for i in range(0, len(s), 2000):
        chunk = s[i:i + 2000]
        esc = chunk.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        out.append('"' + esc + '"')
    return "\n".join(out) if out else '""'


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "assets":
        assets(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) == 5 and sys.argv[1] == "openapi":
        openapi(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 4 and sys.argv[1] == "rules":
        rules_source(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
