"""Stand-in for the package's semantic analysis modules."""
