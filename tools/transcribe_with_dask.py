#!/usr/bin/env python3
"""Transcribes every recording in a folder on a Dask cluster.

Each task runs quillmere_transcriber on one recording, so the workers share
the folder out and Dask does the scheduling; the products land beside each
other in the output folder, named after their recordings.

  transcribe_with_dask.py [--workers N | --scheduler ADDRESS]
                          [--program PATH] [--format EXT] FOLDER OUTPUT

Without --scheduler a local cluster of N worker processes (default 2) is
started and stopped. With --scheduler the tasks go to a running cluster
(dask-scheduler and dask-worker), whose workers must see FOLDER and OUTPUT
at the same paths and have the program installed. Exits with 1 if any
recording failed, after reporting each failure.
"""

import argparse
import pathlib
import subprocess
import sys

from dask.distributed import Client, LocalCluster, as_completed

RECORDINGS = {".wav", ".mp3", ".flac", ".ogg", ".opus", ".m4a", ".mp4", ".mkv", ".webm"}


def transcribe(program, recording, product):
    run = subprocess.run(
        [program, "--transcribe", recording, "--out", product],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        check=False,
    )
    return recording, product, run.returncode, run.stderr.decode("utf-8", "replace")


def run_all(client, program, recordings, products):
    """Runs every task, reports each as it ends; returns how many failed."""
    failed = 0
    futures = client.map(transcribe, [program] * len(recordings),
                         [str(p.resolve()) for p in recordings],
                         [str(p.resolve()) for p in products], pure=False)
    for future in as_completed(futures):
        recording, product, status, errors = future.result()
        if status == 0:
            print(f"{recording} -> {product}")
        else:
            failed += 1
            print(f"{recording}: failed with status {status}", file=sys.stderr)
            sys.stderr.write(errors)
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, default=2, help="local worker processes")
    where.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--program", default="quillmere_transcriber")
    parser.add_argument("--format", default="txt", choices=["txt", "srt", "vtt", "json"])
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("output", type=pathlib.Path)
    args = parser.parse_args()

    recordings = sorted(p for p in args.folder.iterdir()
                        if p.is_file() and p.suffix.lower() in RECORDINGS)
    args.output.mkdir(parents=True, exist_ok=True)
    products = [args.output / f"{p.stem}.{args.format}" for p in recordings]

    if args.scheduler:
        with Client(args.scheduler) as client:
            failed = run_all(client, args.program, recordings, products)
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            failed = run_all(client, args.program, recordings, products)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
