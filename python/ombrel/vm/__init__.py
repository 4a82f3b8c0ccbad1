"""Stand-in for the package's VM front end."""
