// The bleep filter's benchmarks, one after the other.

int run_matcher_bench();
int run_recogniser_bench();
int run_filter_bench();

int main()
{
	const int matcher = run_matcher_bench();
	const int recogniser = run_recogniser_bench();
	const int filter = run_filter_bench();
	return matcher ? matcher : recogniser ? recogniser : filter;
}
