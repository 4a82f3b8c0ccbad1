"""Stand-in for the `ombrel` command-line program: `python -m ombrel FILE.omb`."""
import sys


def main(argv):
    if len(argv) != 1:
        print("usage: ombrel FILE.omb", file=sys.stderr)
        return 2
    from ombrel import _engine
    pipeline = getattr(_engine, "Pipeline", None)
    if pipeline is None:
        with open(argv[0], encoding="utf-8") as f:
            f.read()
        print("ombrel: the execution pipeline is not built yet; "
              f"this engine provides: {', '.join(_engine.__all__) or 'nothing'}", file=sys.stderr)
        return 1
    with open(argv[0], encoding="utf-8") as f:
        source = f.read()
    p = pipeline()
    p.set_source_path(argv[0])
    result = p.execute(source)
    if result is not None:
        print(result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
