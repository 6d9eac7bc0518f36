// alignread's whole run, from opening the devices to printing the number read: the program's own
// main, and the sweep that runs it many times over (tools/alignmap), call the very same code.
#ifndef BOTCORE_BENCH_ALIGNREAD_RUN_H
#define BOTCORE_BENCH_ALIGNREAD_RUN_H

// Reads the distance from standard input and prints to standard output; the program's exit
// status.
int alignread_run();

#endif  // BOTCORE_BENCH_ALIGNREAD_RUN_H
