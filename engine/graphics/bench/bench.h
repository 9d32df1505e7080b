#pragma once
// Benchmark groups of graphics-bench.exe; each prints its own figures with a baseline
// measured in the same run.

void run_effect_bench();
void run_image_bench();
