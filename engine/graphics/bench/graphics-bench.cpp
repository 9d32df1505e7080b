// graphics-bench.exe: effect creation, then image and GIF decoding.

#include "bench.h"

int main()
{
	run_effect_bench();
	run_image_bench();
	return 0;
}
