"""velquorin: questions about records, answered by a language-model backend."""
