// The end-to-end runner; written next.
#include <cstdio>
int main() { std::fprintf(stderr, "e2e_runner: not built yet\n"); return 1; }
