#!/usr/bin/env python3
"""Writes a realistic charger overlay file (a JSON array of charging stations).

    scripts/gen-overlay.py COUNT SEED [-o FILE] [--array-fraction F] [--pretty]

The same COUNT and SEED always give the same bytes. Stations are spread over
central Europe, clustered around cities, with varied operators, networks,
sources, power values and connector offers; optional fields are sometimes
present, sometimes null and sometimes missing. A fraction of the records
(default 0.05) is written in the positional form, as an array of the 17 values
in field order, and some connector offers as arrays of 3 values.
"""

import argparse
import json
import random
import sys

# Field order of a record; the positional form follows it.
FIELDS = [
    "id", "source", "lat", "lon", "power_kw", "connector_offers", "type2_max_kw",
    "type2_cable_max_kw", "operator", "network", "plug_types", "is_fast_ac", "is_fast_dc",
    "nearest_node_id", "nearest_edge_from_node", "nearest_edge_to_node", "edge_offset_m",
]

CITIES = [  # name, lat, lon, weight
    ("Munich", 48.137, 11.575, 6), ("Vienna", 48.208, 16.373, 6), ("Zurich", 47.377, 8.541, 4),
    ("Berlin", 52.520, 13.405, 7), ("Prague", 50.075, 14.437, 4), ("Frankfurt", 50.110, 8.682, 5),
    ("Stuttgart", 48.776, 9.183, 4), ("Hamburg", 53.551, 9.994, 5), ("Cologne", 50.938, 6.960, 5),
    ("Salzburg", 47.810, 13.055, 2), ("Graz", 47.071, 15.439, 2), ("Innsbruck", 47.269, 11.404, 2),
    ("Basel", 47.560, 7.589, 2), ("Geneva", 46.204, 6.143, 2), ("Leipzig", 51.340, 12.375, 3),
    ("Nuremberg", 49.452, 11.077, 3), ("Linz", 48.306, 14.286, 2), ("Brno", 49.195, 16.607, 2),
    ("Strasbourg", 48.573, 7.752, 2), ("Dresden", 51.050, 13.738, 3), ("Bratislava", 48.148, 17.107, 2),
    ("Ljubljana", 46.056, 14.506, 1), ("Luxembourg", 49.611, 6.130, 1), ("Bern", 46.948, 7.447, 2),
]

SOURCES = ["osm", "ocm", "bnetza", "e-control", "ich-tanke-strom", "nobil"]
OPERATORS = [
    "EnBW", "IONITY", "Tesla", "Allego", "Fastned", "Shell Recharge", "Wien Energie", "SMATRICS",
    "Stadtwerke München", "E.ON Drive", "Vattenfall InCharge", "Lidl", "Aral pulse", "Mer",
    "ÖAMTC", "Energie Steiermark", "PRE", "ČEZ", "Migrol", "GOFAST", "Swisscharge", "EWZ",
    "Kelag", "Salzburg AG", "Autohaus \"Am Ring\"", "Mainova", "N-ERGIE", "Pfalzwerke",
    "TotalEnergies", "EVN", "Elli", "BayWa", "Hotel Post \\ Garage",
]
NETWORKS = ["Hubject", "GIREVE", "e-clearing.net", "Plugsurfing", "ladenetz.de", "eMobility Union",
            "Be Energised", "Ladeverbund+"]
PLUG_SETS = ["Type2", "Type2;CCS", "CCS;CHAdeMO;Type2", "CCS", "Schuko;Type2", "Tesla;CCS",
             "Type2;Type2 cable", "CHAdeMO"]
AC_POWERS = [3.7, 4.6, 7.4, 11, 11.0, 22, 22.0, 43]
DC_POWERS = [24, 50, 50.0, 75, 100, 150, 175, 300, 350, 400]
PLUGS_AC = ["Type2", "Schuko", "Type2 cable"]
PLUGS_DC = ["CCS", "CHAdeMO", "Tesla"]


def enc(s):
    return json.dumps(s, ensure_ascii=False)


class Gen:
    def __init__(self, seed, array_fraction):
        self.r = random.Random(seed)
        self.array_fraction = array_fraction
        self.weights = [c[3] for c in CITIES]
        self.next_id = self.r.randrange(10_000_000, 100_000_000)

    def num(self, v):
        # Integers stay integers in JSON (22), decimals keep their digits.
        return repr(v) if isinstance(v, float) else str(v)

    def position(self):
        r = self.r
        if r.random() < 0.15:  # countryside, anywhere in the region
            return r.uniform(45.8, 54.9), r.uniform(5.6, 17.4)
        _, lat, lon, _ = r.choices(CITIES, self.weights)[0]
        spread = r.choice((0.02, 0.05, 0.15, 0.4))
        return lat + r.gauss(0, spread), lon + r.gauss(0, spread * 1.5)

    def offers(self, fast_dc):
        r = self.r
        out = []
        for _ in range(r.choice((0, 1, 1, 2, 2, 2, 3, 4))):
            if fast_dc and r.random() < 0.6:
                plug, power = r.choice(PLUGS_DC), r.choice(DC_POWERS)
            else:
                plug, power = r.choice(PLUGS_AC), r.choice(AC_POWERS)
            count = r.choice((1, 1, 2, 2, 2, 4, 6, 8))
            if r.random() < 0.05:
                out.append("[%s, %d, %s]" % (enc(plug), count, self.num(power)))
            else:
                out.append('{"plug": %s, "count": %d, "power_kw": %s}'
                           % (enc(plug), count, self.num(power)))
        return "[" + ", ".join(out) + "]"

    def record(self):
        r = self.r
        self.next_id += r.randrange(1, 5000)
        fast_dc = r.random() < 0.3
        fast_ac = not fast_dc and r.random() < 0.4
        lat, lon = self.position()
        v = {}  # JSON text of each present field; None means null
        v["id"] = str(self.next_id)
        v["source"] = enc(r.choice(SOURCES))
        v["lat"] = "%.7f" % lat
        v["lon"] = "%.7f" % lon
        p = r.random()
        if p < 0.8:
            v["power_kw"] = self.num(r.choice(DC_POWERS if fast_dc else AC_POWERS))
        elif p < 0.9:
            v["power_kw"] = None
        p = r.random()
        if p < 0.85:
            v["connector_offers"] = self.offers(fast_dc)
        elif p < 0.92:
            v["connector_offers"] = "[]"
        if r.random() < 0.5:
            v["type2_max_kw"] = self.num(r.choice(AC_POWERS))
        if r.random() < 0.2:
            v["type2_cable_max_kw"] = self.num(r.choice((11, 22, 22.0))) if r.random() < 0.8 else None
        for key, choices, present in (("operator", OPERATORS, 0.85), ("network", NETWORKS, 0.5),
                                      ("plug_types", PLUG_SETS, 0.7)):
            p = r.random()
            if p < present:
                v[key] = enc(r.choice(choices))
            elif p < present + (1 - present) / 2:
                v[key] = None
        v["is_fast_ac"] = "true" if fast_ac else "false"
        v["is_fast_dc"] = "true" if fast_dc else "false"
        if r.random() < 0.75:
            node = r.randrange(1, 12_000_000_000)
            v["nearest_node_id"] = str(node)
            v["nearest_edge_from_node"] = str(node)
            v["nearest_edge_to_node"] = str(node + r.randrange(1, 100_000))
            v["edge_offset_m"] = "%.2f" % r.uniform(0, 250)
        elif r.random() < 0.5:
            for key in ("nearest_node_id", "nearest_edge_from_node", "nearest_edge_to_node",
                        "edge_offset_m"):
                v[key] = None
        if r.random() < 0.03:  # keys that readers skip
            v["_comment"] = '{"checked": [2024, 2025], "by": null}'
        if r.random() < self.array_fraction:
            # Every position is present; connector_offers may not be null.
            v.setdefault("connector_offers", "[]")
            return "[" + ", ".join("null" if v.get(k) is None else v[k] for k in FIELDS) + "]"
        keys = list(v)
        if r.random() < 0.1:
            r.shuffle(keys)
        return "{" + ", ".join('"%s": %s' % (k, "null" if v[k] is None else v[k]) for k in keys) + "}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("count", type=int)
    ap.add_argument("seed", type=int)
    ap.add_argument("-o", "--output", help="file to write (default: standard output)")
    ap.add_argument("--array-fraction", type=float, default=0.05,
                    help="share of records written as arrays (default 0.05)")
    ap.add_argument("--pretty", action="store_true", help="indent the records")
    args = ap.parse_args()

    gen = Gen(args.seed, args.array_fraction)
    out = open(args.output, "w", encoding="utf-8", newline="\n") if args.output else sys.stdout
    sep = ",\n  " if args.pretty else ",\n"
    with out:
        out.write("[\n  " if args.pretty else "[\n")
        batch = []
        for i in range(args.count):
            batch.append(gen.record())
            if len(batch) == 10000 or i == args.count - 1:
                out.write(sep.join(batch))
                if i != args.count - 1:
                    out.write(sep)
                batch = []
        out.write("\n]\n")


if __name__ == "__main__":
    main()
