// Owns the precompiled header every test executable reuses; an executable so
// that it is compiled with the same position-independence flags as the tests.
int main() { return 0; }
