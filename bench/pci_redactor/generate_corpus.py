#!/usr/bin/env python3
"""Writes a seeded UTF-8 text for the redaction benchmark.

Prose lines (with dates, times, amounts and some accented, Devanagari and
Chinese words) with one card-like, code-like, Aadhaar-like or PAN-like item
every 1 to 4 KiB, half of them real matches and half near-misses. The same
seed and size give the same bytes.

Usage: generate_corpus.py OUTPUT [--size-mib N] [--seed S]
"""

import argparse
import random

WORDS = (
    "the customer called about an order and asked for a refund because the parcel "
    "arrived late agent confirmed the address updated the ticket and promised a "
    "callback within two days meeting notes were shared with the team after review "
    "payment was declined at checkout so the support desk opened a case for billing "
    "please verify the account details before closing this request thank you for "
    "waiting transcript continues with questions about delivery invoices and taxes"
).split()
NON_ASCII = ["café", "naïve", "Zoë", "São", "Müller", "façade", "résumé",
             "नमस्ते", "भुगतान", "ग्राहक", "支付", "客户", "Straße", "Ελλάδα"]
NUMBERS = ["12:30", "2024-01-05", "$45.10", "#4471", "3 items", "order 88213",
           "v2.1", "10%", "+91 98450 12345", "room 204"]


def luhn_complete(rng, length):
    """A digit string of `length` with a valid Luhn check digit."""
    digits = [rng.randrange(10) for _ in range(length - 1)]
    total = 0
    for i, d in enumerate(reversed(digits)):
        if i % 2 == 0:
            d = d * 2 - 9 if d * 2 > 9 else d * 2
        total += d
    return "".join(map(str, digits)) + str((10 - total % 10) % 10)


def grouped(number, separator):
    return separator.join(number[i:i + 4] for i in range(0, len(number), 4))


def item(rng):
    kind = rng.randrange(8)
    if kind == 0:
        card = luhn_complete(rng, 16)
        return "card " + grouped(card, rng.choice([" ", "-", ""]))
    if kind == 1:
        return "card " + luhn_complete(rng, rng.randrange(11, 20))
    if kind == 2:  # near-miss: fails the Luhn test, grouped ones go to Aadhaar
        return "ref " + grouped("".join(str(rng.randrange(10)) for _ in range(16)), " ")
    if kind == 3:
        keyword = rng.choice(["CVV", "cvv", "CVC", "PIN", "pin", "security code"])
        glue = rng.choice([" is ", ": ", "=", " "])
        return keyword + glue + str(rng.randrange(100, 10000))
    if kind == 4:  # near-miss: five digits
        return "pin " + str(rng.randrange(10000, 100000))
    if kind == 5:
        return "Aadhaar " + grouped("".join(str(rng.randrange(10)) for _ in range(12)),
                                    rng.choice([" ", "-"]))
    letters = "".join(chr(rng.randrange(65, 91)) for _ in range(5))
    pan = letters + str(rng.randrange(1000, 10000)) + chr(rng.randrange(65, 91))
    if kind == 6:
        return "PAN " + pan
    return "pan " + pan.lower()  # near-miss: lower case


def prose_line(rng):
    parts = []
    length = rng.randrange(60, 140)
    size = 0
    while size < length:
        roll = rng.random()
        if roll < 0.05:
            word = rng.choice(NON_ASCII)
        elif roll < 0.09:
            word = rng.choice(NUMBERS)
        else:
            word = rng.choice(WORDS)
        parts.append(word)
        size += len(word) + 1
    parts[0] = parts[0].capitalize()
    return " ".join(parts) + ".\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output")
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--seed", type=int, default=4)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    pool = [prose_line(rng).encode() for _ in range(20000)]
    target = args.size_mib * 1024 * 1024
    written = 0
    next_item = rng.randrange(1024, 4097)
    chunk = []
    with open(args.output, "wb") as out:
        while written < target:
            line = rng.choice(pool)
            if written >= next_item:
                words = line.split(b" ")
                at = rng.randrange(1, len(words))
                line = b" ".join(words[:at] + [item(rng).encode()] + words[at:])
                next_item = written + rng.randrange(1024, 4097)
            # Cut only between characters, so that the text stays UTF-8.
            line = line[:target - written].decode("utf-8", "ignore").encode()
            chunk.append(line)
            written += len(line)
            if len(chunk) >= 4096:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk))


if __name__ == "__main__":
    main()
