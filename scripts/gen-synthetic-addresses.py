#!/usr/bin/env python3
"""Writes synthetic addresses as JSON Lines for varnu-index-build.

    scripts/gen-synthetic-addresses.py --count 5000000 --seed 1 > addresses.jsonl

Street, town and business names are made of syllables, so the vocabulary grows
with the count the way a real address index does: at 5,000,000 documents there
are about 5,000,000 distinct tokens, some 20,000 per lexical bucket. Texts come
in German, French and English shapes, with house numbers (some with letters),
postcodes and the odd business name. The same count and seed give the same
output byte for byte.
"""

import argparse
import random
import sys

SYLLABLES = [
    "ba", "be", "bi", "bo", "da", "de", "di", "do", "fa", "fe", "fi", "ga", "ge", "gu", "ha", "he",
    "ka", "ke", "ki", "ko", "la", "le", "li", "lo", "lu", "ma", "me", "mi", "mo", "na", "ne", "ni",
    "no", "pa", "pe", "ra", "re", "ri", "ro", "ru", "sa", "se", "si", "so", "ta", "te", "ti", "to",
    "va", "ve", "vi", "za", "zo", "ber", "lin", "dorf", "hau", "ach", "wal", "ten", "mar", "kir", "ü", "é",
]
assert len(SYLLABLES) == 64
GERMAN_SUFFIXES = ["strasse", "weg", "gasse", "allee", "ring", "platz", "steig", "damm"]
FRENCH_WAYS = ["Rue", "Avenue", "Chemin", "Boulevard", "Place", "Impasse", "Quai", "Route"]
ENGLISH_WAYS = ["Street", "Road", "Lane", "Avenue", "Close", "Drive", "Way", "Court"]
BUSINESSES = ["Bäckerei", "Café", "Hotel", "Apotheke", "Garage", "Boulangerie", "Pharmacie", "Pub", "Bank", "Kiosk"]


def word(index, salt, syllables):
    """A distinct word for each index below 64**syllables (a bijection)."""
    bits = 6 * syllables
    j = (index * 0x9E3779B1 + salt) & ((1 << bits) - 1)
    parts = []
    for _ in range(syllables):
        parts.append(SYLLABLES[j & 63])
        j >>= 6
    return "".join(parts).capitalize()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=100000, help="number of documents (default 100000)")
    ap.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    ap.add_argument("--output", default="-", help="output file (default: standard output)")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    count = max(0, args.count)
    streets = max(1, count * 4 // 5)
    towns = max(1, count // 50)
    names = max(1, count)
    out = sys.stdout if args.output == "-" else open(args.output, "w", encoding="utf-8")
    write = out.write
    rand = rng.random
    randrange = rng.randrange
    lines = []
    for i in range(count):
        town = randrange(towns)
        street = word(randrange(streets), 0x5A17, 4)
        town_name = word(town, 0x70E1, 3)
        postcode = 10000 + (town * 7919) % 90000
        number = str(1 + int(rand() ** 2 * 300))
        if rand() < 0.08:
            number += "abc"[randrange(3)]
        style = randrange(3)
        if style == 0:
            text = f"{street}{GERMAN_SUFFIXES[randrange(8)]} {number}, {postcode} {town_name}"
        elif style == 1:
            text = f"{number} {FRENCH_WAYS[randrange(8)]} {street}, {postcode} {town_name}"
        else:
            text = f"{number} {street} {ENGLISH_WAYS[randrange(8)]}, {town_name} {postcode}"
        code_a = 1
        if rand() < 0.4:
            text = f"{BUSINESSES[randrange(10)]} {word(randrange(names), 0x33C1, 4)} – {text}"
            code_a = 2
        # Town centres spread over Europe, addresses within a few kilometres.
        lat = 36 + (town * 2654435761 % 24000) / 1000 + (rand() - 0.5) * 0.05
        lon = -8 + (town * 40503 % 33000) / 1000 + (rand() - 0.5) * 0.07
        lines.append(f'{{"text": "{text}", "lat": {lat:.6f}, "lon": {lon:.6f}, "key": {i}, '
                     f'"code_a": {code_a}, "code_b": {style}}}\n')
        if len(lines) >= 10000:
            write("".join(lines))
            lines.clear()
    write("".join(lines))
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
