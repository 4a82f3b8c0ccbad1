"""Stand-in for the outside `ombrel` package: only what the engine calls."""
