#pragma once
// Benchmark groups of foundation-bench.exe; each prints its own figures with a
// baseline measured in the same run.

void run_signal_benchmarks(void);
