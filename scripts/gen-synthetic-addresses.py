#!/usr/bin/env python3
"""Writes synthetic European addresses as JSON Lines for varnu-index-build.

    scripts/gen-synthetic-addresses.py --count 5000000 --seed 1 > addresses.jsonl

Addresses come in the shapes of eight countries: German and Austrian
("Hauptstraße 12, 10115 Berlin"), Swiss ("Bahnhofstrasse 3, 8001 Zürich"),
French ("5 Rue de la Gare, 69001 Lyon"), British ("14 High Street, Leeds LS1
4AB"), Italian ("Via Roma 8, 20121 Milano"), Spanish ("Calle Mayor 21, 28001
Madrid") and Dutch ("Kerkstraat 7, 1012 AB Amsterdam"); four in ten name a
business first. Word frequencies are skewed as in real address data: town sizes
follow a Zipf law, the largest towns being real cities; a third of the streets
carry one of each country's common names (Hauptstraße, Rue de la Gare, High
Street, Via Roma, ...), also Zipf-weighted; the other streets and all business
and small-town names are made of syllables, street names drawn with a skew
towards some, so the vocabulary keeps growing with the count the way a real
address index does (about 0.8 distinct tokens per document at 2,000,000
documents). House numbers favour small values. The same count and seed give the
same output byte for byte.
"""

import argparse
import bisect
import itertools
import random
import sys

SYLLABLES = [
    "ba", "be", "bi", "bo", "da", "de", "di", "do", "fa", "fe", "fi", "ga", "ge", "gu", "ha", "he",
    "ka", "ke", "ki", "ko", "la", "le", "li", "lo", "lu", "ma", "me", "mi", "mo", "na", "ne", "ni",
    "no", "pa", "pe", "ra", "re", "ri", "ro", "ru", "sa", "se", "si", "so", "ta", "te", "ti", "to",
    "va", "ve", "vi", "za", "zo", "ber", "lin", "dorf", "hau", "ach", "wal", "ten", "mar", "kir", "ü", "é",
]
assert len(SYLLABLES) == 64
BUSINESSES = ["Bäckerei", "Café", "Hotel", "Apotheke", "Garage", "Boulangerie", "Pharmacie", "Pub", "Bank", "Kiosk"]

GERMAN_COMMON = ["Hauptstraße", "Schulstraße", "Gartenstraße", "Bahnhofstraße", "Dorfstraße", "Bergstraße",
                 "Birkenweg", "Lindenstraße", "Kirchstraße", "Waldstraße", "Ringstraße", "Schillerstraße",
                 "Goethestraße", "Am Markt", "Mühlenweg", "Friedhofstraße"]
SWISS_COMMON = ["Bahnhofstrasse", "Hauptstrasse", "Dorfstrasse", "Schulstrasse", "Kirchgasse", "Seestrasse",
                "Industriestrasse", "Poststrasse", "Rue de la Gare", "Via Cantonale"]
FRENCH_COMMON = ["Rue de la Gare", "Rue de l'Église", "Grande Rue", "Rue du Moulin", "Place de l'Église",
                 "Rue de la Mairie", "Rue Principale", "Rue des Écoles", "Rue Victor Hugo", "Rue du Château",
                 "Avenue de la République", "Rue Pasteur", "Rue Jean Jaurès", "Rue de la Fontaine"]
ENGLISH_COMMON = ["High Street", "Station Road", "Church Road", "Main Street", "Park Road", "Church Street",
                  "London Road", "Victoria Road", "Green Lane", "Manor Road", "Church Lane", "Park Avenue",
                  "The Avenue", "Queens Road", "New Road", "Mill Lane"]
ITALIAN_COMMON = ["Via Roma", "Via Garibaldi", "Via Giuseppe Mazzini", "Via Dante Alighieri", "Via Guglielmo Marconi",
                  "Via Giuseppe Verdi", "Via Camillo Cavour", "Via Giacomo Matteotti", "Piazza della Repubblica",
                  "Corso Italia", "Via Vittorio Emanuele", "Via della Libertà"]
SPANISH_COMMON = ["Calle Mayor", "Calle Real", "Plaza Mayor", "Calle Nueva", "Calle de la Iglesia",
                  "Avenida de la Constitución", "Calle San Juan", "Calle del Sol", "Calle Ancha", "Paseo del Prado",
                  "Calle Cervantes", "Camino Real"]
DUTCH_COMMON = ["Kerkstraat", "Schoolstraat", "Molenstraat", "Dorpsstraat", "Stationsstraat", "Julianastraat",
                "Beatrixstraat", "Nieuwstraat", "Wilhelminastraat", "Markt", "Kerkweg", "Industrieweg"]

# Per country: weight among the small towns, latitude and longitude ranges,
# common street names, way words (a suffix glued to the name when in lower
# case; otherwise a word before the name, or after it in English).
COUNTRIES = {
    "DE": (28, (47.5, 54.8), (6.0, 15.0), GERMAN_COMMON,
           ["straße", "straße", "straße", "weg", "gasse", "allee", "ring", "platz", "steig", "damm"]),
    "AT": (6, (46.5, 48.9), (9.6, 17.0), GERMAN_COMMON, ["straße", "straße", "gasse", "weg", "platz", "ring"]),
    "CH": (5, (45.9, 47.7), (6.0, 10.4), SWISS_COMMON, ["strasse", "strasse", "weg", "gasse", "platz", "rain"]),
    "FR": (24, (43.0, 50.8), (-4.5, 7.5), FRENCH_COMMON,
           ["Rue", "Rue", "Rue", "Avenue", "Chemin", "Boulevard", "Place", "Impasse", "Quai", "Route", "Allée"]),
    "UK": (14, (50.2, 57.5), (-5.5, 1.7), ENGLISH_COMMON,
           ["Street", "Road", "Road", "Lane", "Avenue", "Close", "Drive", "Way", "Court", "Gardens"]),
    "IT": (12, (38.0, 46.5), (7.0, 18.0), ITALIAN_COMMON, ["Via", "Via", "Via", "Viale", "Piazza", "Corso", "Vicolo"]),
    "ES": (8, (36.2, 43.7), (-8.9, 3.2), SPANISH_COMMON, ["Calle", "Calle", "Calle", "Avenida", "Plaza", "Paseo", "Camino"]),
    "NL": (3, (51.3, 53.4), (3.5, 7.1), DUTCH_COMMON, ["straat", "straat", "weg", "laan", "plein", "gracht", "dijk"]),
}
COUNTRY_CODES = list(COUNTRIES)
STYLE = {code: n for n, code in enumerate(COUNTRY_CODES)}

# The largest towns, in order of size, with their positions.
CITIES = [
    ("Berlin", "DE", 52.52, 13.40), ("Paris", "FR", 48.86, 2.35), ("London", "UK", 51.51, -0.13),
    ("Madrid", "ES", 40.42, -3.70), ("Roma", "IT", 41.90, 12.50), ("Hamburg", "DE", 53.55, 9.99),
    ("Wien", "AT", 48.21, 16.37), ("Barcelona", "ES", 41.39, 2.17), ("München", "DE", 48.14, 11.58),
    ("Milano", "IT", 45.46, 9.19), ("Amsterdam", "NL", 52.37, 4.90), ("Lyon", "FR", 45.76, 4.84),
    ("Birmingham", "UK", 52.49, -1.89), ("Köln", "DE", 50.94, 6.96), ("Napoli", "IT", 40.85, 14.27),
    ("Zürich", "CH", 47.37, 8.54), ("Marseille", "FR", 43.30, 5.37), ("Rotterdam", "NL", 51.92, 4.48),
    ("Valencia", "ES", 39.47, -0.38), ("Manchester", "UK", 53.48, -2.24), ("Frankfurt am Main", "DE", 50.11, 8.68),
    ("Torino", "IT", 45.07, 7.69), ("Genève", "CH", 46.20, 6.14), ("Toulouse", "FR", 43.60, 1.44),
    ("Sevilla", "ES", 37.39, -5.98), ("Stuttgart", "DE", 48.78, 9.18), ("Leeds", "UK", 53.80, -1.55),
    ("Den Haag", "NL", 52.08, 4.30), ("Bordeaux", "FR", 44.84, -0.58), ("Düsseldorf", "DE", 51.23, 6.77),
    ("Graz", "AT", 47.07, 15.44), ("Bologna", "IT", 44.49, 11.34), ("Basel", "CH", 47.56, 7.59),
    ("Glasgow", "UK", 55.86, -4.25), ("Nantes", "FR", 47.22, -1.55), ("Leipzig", "DE", 51.34, 12.37),
    ("Bilbao", "ES", 43.26, -2.93), ("Utrecht", "NL", 52.09, 5.12), ("Firenze", "IT", 43.77, 11.26),
    ("Bern", "CH", 46.95, 7.45), ("Saint-Étienne", "FR", 45.44, 4.39), ("Bristol", "UK", 51.45, -2.59),
]

TOWN_EXPONENT = 0.9
STREET_EXPONENT = 1.0
COMMON_STREET_SHARE = 0.33


def word(index, salt, syllables):
    """A distinct word for each index below 64**syllables (a bijection)."""
    bits = 6 * syllables
    j = (index * 0x9E3779B1 + salt) & ((1 << bits) - 1)
    parts = []
    for _ in range(syllables):
        parts.append(SYLLABLES[j & 63])
        j >>= 6
    return "".join(parts).capitalize()


def zipf_cumulative(n, exponent):
    return list(itertools.accumulate((r + 1) ** -exponent for r in range(n)))


class Town:
    __slots__ = ("name", "country", "lat", "lon", "postcodes")

    def __init__(self, t, expected_docs):
        if t < len(CITIES):
            self.name, self.country, self.lat, self.lon = CITIES[t]
        else:
            self.name = word(t, 0x70E1, 3)
            h = (t * 2654435761) & 0xFFFFFFFF
            self.country = COUNTRY_BY_SLOT[h % len(COUNTRY_BY_SLOT)]
            _, (lat0, lat1), (lon0, lon1), _, _ = COUNTRIES[self.country]
            self.lat = lat0 + (h >> 8) % 1000 / 1000 * (lat1 - lat0)
            self.lon = lon0 + (h >> 18) % 1000 / 1000 * (lon1 - lon0)
        # Larger towns have several postcodes, one per district.
        districts = max(1, min(60, expected_docs // 3000))
        base = (t * 7919) % 89000
        self.postcodes = [self.postcode(base + d, t) for d in range(districts)]

    def postcode(self, n, t):
        c = self.country
        if c in ("AT", "CH"):
            return str(1000 + n % 9000)
        if c == "NL":
            return f"{1000 + n % 9000} {chr(65 + n % 26)}{chr(65 + (n // 26 + t) % 26)}"
        if c == "UK":
            area = "".join(ch for ch in self.name.upper() if "A" <= ch <= "Z")[:2].ljust(2, "X")
            return f"{area}{1 + n % 20} {n % 10}{chr(65 + n % 26)}{chr(65 + (n // 7) % 26)}"
        return f"{10000 + n % 90000:05d}"


COUNTRY_BY_SLOT = [code for code, style in COUNTRIES.items() for _ in range(style[0])]


def street_name(country, index, way):
    """The syllable-made street `index` of a country with its way word."""
    name = word(index, 0x5A17 + STYLE[country], 3 + index % 2)
    if way[0].islower():
        return name + way
    return f"{name} {way}" if country == "UK" else f"{way} {name}"


def address(country, street, number, postcode, town):
    if country in ("DE", "AT", "CH", "IT", "ES", "NL"):
        return f"{street} {number}, {postcode} {town}"
    if country == "FR":
        return f"{number} {street}, {postcode} {town}"
    return f"{number} {street}, {town} {postcode}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=100000, help="number of documents (default 100000)")
    ap.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    ap.add_argument("--output", default="-", help="output file (default: standard output)")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    count = max(0, args.count)
    streets = max(1, count * 4 // 5)  # syllable-made streets, per country
    town_count = max(len(CITIES), count // 50)
    names = max(1, count)
    town_cum = zipf_cumulative(town_count, TOWN_EXPONENT)
    town_total = town_cum[-1]
    towns = {}
    common_cum = {code: zipf_cumulative(len(style[3]), STREET_EXPONENT) for code, style in COUNTRIES.items()}

    out = sys.stdout if args.output == "-" else open(args.output, "w", encoding="utf-8")
    write = out.write
    rand = rng.random
    randrange = rng.randrange
    lines = []
    for i in range(count):
        t = bisect.bisect_left(town_cum, rand() * town_total)
        t = min(t, town_count - 1)
        town = towns.get(t)
        if town is None:
            town = towns[t] = Town(t, int(count * (t + 1) ** -TOWN_EXPONENT / town_total))
        country = town.country
        _, _, _, common, ways = COUNTRIES[country]
        if rand() < COMMON_STREET_SHARE:
            cum = common_cum[country]
            street = common[min(bisect.bisect_left(cum, rand() * cum[-1]), len(common) - 1)]
        else:
            street = street_name(country, int(streets * rand() ** 2), ways[randrange(len(ways))])
        number = str(1 + int(rand() ** 2 * 300))
        if rand() < 0.08:
            number += "abc"[randrange(3)]
        postcode = town.postcodes[randrange(len(town.postcodes))]
        text = address(country, street, number, postcode, town.name)
        code_a = 1
        if rand() < 0.4:
            text = f"{BUSINESSES[randrange(10)]} {word(randrange(names), 0x33C1, 4)} – {text}"
            code_a = 2
        # Addresses within a few kilometres of their town's centre.
        lat = town.lat + (rand() - 0.5) * 0.05
        lon = town.lon + (rand() - 0.5) * 0.07
        lines.append(f'{{"text": "{text}", "lat": {lat:.6f}, "lon": {lon:.6f}, "key": {i}, '
                     f'"code_a": {code_a}, "code_b": {STYLE[country]}}}\n')
        if len(lines) >= 10000:
            write("".join(lines))
            lines.clear()
    write("".join(lines))
    if out is not sys.stdout:
        out.close()


if __name__ == "__main__":
    main()
