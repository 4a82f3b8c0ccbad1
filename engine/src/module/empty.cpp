// Keeps the engine library non-empty before its first sources land.
