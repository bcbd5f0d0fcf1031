// Whole-server cases; filled in below.
