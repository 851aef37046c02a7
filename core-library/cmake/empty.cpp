// Keeps the testing library non-empty before any shared test helper exists.
