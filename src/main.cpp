// Tarnwick Connect: process entry.
#include <cstdio>

int main() {
  std::fputs("Tarnwick Connect 0.1.0: the window is not built yet.\n", stderr);
  return 0;
}
