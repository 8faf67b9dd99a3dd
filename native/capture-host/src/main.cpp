// QuorvelNativeHost: the capture host the desktop application drives over
// JSON lines on standard input and output.
#include "lib/host/host_program.h"

int main() { return quorvel::host::run_host_program(); }
