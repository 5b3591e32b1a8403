#!/usr/bin/env python3
"""Builds the paraphrase and word-similarity sets of the retrieval-quality tool from WordNet.

Synonyms come from Debian's WordNet 3.0 (package wordnet-base, /usr/share/wordnet), which owes
nothing to the word vectors being measured. For each content word of a TriviaQA question (lower
case, letters only, at least three letters, not a stop word), the synonyms are the other
one-word lemmas of the word's most frequent sense (noun, verb, adjective or adverb, whichever
sense is tagged most often in WordNet's corpus), most common synonym first. A question is rewritten when at least two of its words, and at least
half of its content words, have a synonym; each is replaced by its first synonym that differs
from it in more than an inflection. Capitalised words inside the question are left alone (names).

Writes
  paraphrases.tsv   "original question TAB rewritten question", one per line
  word_pairs.tsv    "word TAB word TAB syn|unrelated": synonym pairs from the same sets, and
                    unrelated pairs made by pairing the words of different synonym pairs

Usage: make_paraphrases.py <triviaqa.txt.gz> <output folder> [--count N] [--wordnet DIR]
Deterministic: the same inputs give the same files. The files hold TriviaQA questions, which are
data and stay out of the repository: write them under build/, for example build/paraphrases.
"""
import argparse
import gzip
import os
import random
import re

STOP = set("""a about above after again against all am an and any are as at be because been before
being below between both but by can could did do does doing down during each few for from further
had has have having he her here hers herself him himself his how i if in into is it its itself just
me more most my myself no nor not now of off on once only or other our ours ourselves out over own
same she should so some such than that the their theirs them themselves then there these they this
those through to too under until up very was we were what when where which while who whom why will
with would you your yours yourself yourselves name named called known first one two three also
many much""".split())


def load_index(wordnet):
    """word -> list of (tagged sense count, pos, first synset offset), most often tagged first."""
    first = {}
    for pos in ("noun", "verb", "adj", "adv"):
        with open(os.path.join(wordnet, "index." + pos), encoding="latin-1") as f:
            for line in f:
                if line.startswith(" "):
                    continue
                parts = line.split()
                lemma, synset_cnt, p_cnt = parts[0], int(parts[2]), int(parts[3])
                tagged = int(parts[4 + p_cnt + 1])
                offsets = parts[4 + p_cnt + 2:]
                if synset_cnt > 0 and offsets:
                    first.setdefault(lemma, []).append((tagged, pos, int(offsets[0])))
    for senses in first.values():
        senses.sort(key=lambda s: -s[0])  # stable: noun, verb, adj, adv on ties
    return first


def synset_words(wordnet, pos, offset, cache, files):
    key = (pos, offset)
    if key not in cache:
        if pos not in files:
            files[pos] = open(os.path.join(wordnet, "data." + pos), encoding="latin-1")
        f = files[pos]
        f.seek(offset)
        parts = f.readline().split()
        count = int(parts[3], 16)
        words = [parts[4 + 2 * i].lower() for i in range(count)]
        cache[key] = [re.sub(r"\(.*\)$", "", w) for w in words]
    return cache[key]


def synonyms(word, index, wordnet, cache, files):
    senses = index.get(word)
    if not senses:
        return []
    _, pos, offset = senses[0]
    out = []
    for w in synset_words(wordnet, pos, offset, cache, files):
        if not w.isalpha() or w == word or w.startswith(word[:4]) or word.startswith(w[:4]):
            continue
        out.append(w)
    # The most common synonym first (by WordNet's tagged sense counts).
    out.sort(key=lambda w: -sum(s[0] for s in index.get(w, [])))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("triviaqa")
    ap.add_argument("out")
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--pairs", type=int, default=1000)
    ap.add_argument("--within", type=int, default=5000, help="use the first N questions only")
    ap.add_argument("--wordnet", default="/usr/share/wordnet")
    args = ap.parse_args()

    index = load_index(args.wordnet)
    cache, files = {}, {}
    with gzip.open(args.triviaqa, "rb") as f:
        records = f.read().split(b"\n")
    questions = []
    for record in records[: args.within]:
        if b"\0" in record:
            questions.append(record.split(b"\0", 1)[0].decode("utf-8", "replace"))

    os.makedirs(args.out, exist_ok=True)
    written = 0
    synonym_pairs = []
    seen_pairs = set()
    with open(os.path.join(args.out, "paraphrases.tsv"), "w", encoding="utf-8") as out:
        for question in questions:
            if written >= args.count:
                break
            if "\t" in question:
                continue
            tokens = re.split(r"(\W+)", question)
            content = replaced = 0
            for i, token in enumerate(tokens):
                if not token.isalpha() or len(token) < 3:
                    continue
                if token[0].isupper() and i > 0:
                    continue
                word = token.lower()
                if word in STOP:
                    continue
                content += 1
                found = synonyms(word, index, args.wordnet, cache, files)
                if not found:
                    continue
                tokens[i] = found[0].capitalize() if i == 0 else found[0]
                replaced += 1
                if (word, found[0]) not in seen_pairs:
                    seen_pairs.add((word, found[0]))
                    synonym_pairs.append((word, found[0]))
            if replaced >= 2 and 2 * replaced >= content:
                out.write(question + "\t" + "".join(tokens) + "\n")
                written += 1

    rng = random.Random(7)
    synonym_pairs = synonym_pairs[: args.pairs]
    unrelated = []
    for i, (a, _) in enumerate(synonym_pairs):
        j = rng.randrange(len(synonym_pairs))
        if j != i:
            unrelated.append((a, synonym_pairs[j][1]))
    with open(os.path.join(args.out, "word_pairs.tsv"), "w", encoding="utf-8") as out:
        for a, b in synonym_pairs:
            out.write(f"{a}\t{b}\tsyn\n")
        for a, b in unrelated:
            out.write(f"{a}\t{b}\tunrelated\n")
    print(f"{written} paraphrases, {len(synonym_pairs)} synonym pairs, {len(unrelated)} unrelated")


if __name__ == "__main__":
    main()
