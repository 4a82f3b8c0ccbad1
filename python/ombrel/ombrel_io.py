"""Stand-in for the Python face of the language's `io` module."""


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        return f.write(text)


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()
