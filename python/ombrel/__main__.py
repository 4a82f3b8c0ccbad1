"""Stand-in for the `ombrel` command-line program: `python -m ombrel FILE.omb`."""
import sys


def main(argv):
    if len(argv) != 1:
        print("usage: ombrel FILE.omb", file=sys.stderr)
        return 2
    from ombrel import _engine
    with open(argv[0], encoding="utf-8") as f:
        source = f.read()
    pipeline = getattr(_engine, "Pipeline", None)
    if pipeline is None:
        # The front end is all this build has: check the program and say so.
        try:
            statements = _engine.TreeSitterParser().parse(source, 1)
        except (SyntaxError, ValueError) as e:
            print(f"{argv[0]}: {e}", file=sys.stderr)
            return 1
        print(f"{argv[0]}: {len(statements)} statements parsed and lowered; this build has no "
              "compiler or virtual machine yet, so the program was not run.", file=sys.stderr)
        return 1
    p = pipeline()
    p.set_source_path(argv[0])
    result = p.execute(source)
    if result is not None:
        print(result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
