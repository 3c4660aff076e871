// Carries the precompiled header that every test executable reuses; never built on its own.
int main() { return 0; }
