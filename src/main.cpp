// Process entry of driver-zavo-alarm.
#include <cstdio>

int main() { return 0; }
