#!/usr/bin/env python3
"""Word error rate of hypothesis lines against reference lines.

Usage: wer.py REFERENCE HYPOTHESIS
Both files hold one utterance per line, "words ... (utterance-id)"; "<s>" and
"</s>" are dropped, case and punctuation ignored. Prints each utterance's
errors and the total, as sclite's summary counts them (substitutions,
deletions and insertions over reference words).
"""
import re
import sys


def utterances(path):
    result = {}
    for line in open(path, encoding="utf-8"):
        match = re.match(r"^(.*)\(([^()]*)\)\s*$", line)
        if not match:
            continue
        text = match.group(1).replace("<s>", " ").replace("</s>", " ").lower()
        result[match.group(2)] = re.findall(r"[a-z0-9']+", text)
    return result


def errors(ref, hyp):
    row = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(hyp) + 1):
            above = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] != hyp[j - 1]))
            diagonal = above
    return row[len(hyp)]


def main():
    refs = utterances(sys.argv[1])
    hyps = utterances(sys.argv[2])
    total_errors = total_words = 0
    for key, ref in sorted(refs.items()):
        e = errors(ref, hyps.get(key, []))
        total_errors += e
        total_words += len(ref)
        print(f"{key}: {e} errors / {len(ref)} words")
    print(f"WER {100.0 * total_errors / max(total_words, 1):.1f}% "
          f"({total_errors} errors / {total_words} words)")


if __name__ == "__main__":
    main()
